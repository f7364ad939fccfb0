/*
 * Puts the identity's "machine_id" on the clipboard; when it yields no text, the empty text
 * replaces whatever was there.
 */
#include "screens/panels/machine_id.h"

#include <QClipboard>
#include <QGuiApplication>

#include "json/json.h"
#include "state/host/app_container.h"

namespace zentrik {

void copyMachineId(AppContainer& app) {
  // Kept in a local because `id` points into it.
  const Json identity = app.appEnv().identity();
  const Json* id = find(identity, "machine_id");
  const std::optional<std::string> text = id ? asString(*id) : std::nullopt;
  QGuiApplication::clipboard()->setText(QString::fromStdString(text.value_or("")));
}

}  // namespace zentrik
