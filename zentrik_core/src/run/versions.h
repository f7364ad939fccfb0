// The versions this build writes into its result records and reads back: the application's
// version, the version of the scoring rules (records of another score version are not compared
// with this build's), and the schema name of a result record.
#pragma once

namespace zentrik {

inline constexpr char kAppVersion[] = "3.3.0";
inline constexpr char kScoreVersion[] = "3.3";
inline constexpr char kResultSchema[] = "zentrik.result/4";

}  // namespace zentrik
