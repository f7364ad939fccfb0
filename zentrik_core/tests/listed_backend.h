// A backend with a fixed name and target list that loads nothing: enough for the members every
// backend shares and for records that name their backend.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "suite/backend.h"

namespace zentrik::testing {

class ListedBackend : public Backend {
 public:
  ListedBackend(std::string name, std::vector<Target> targets)
      : name_(std::move(name)), targets_(std::move(targets)) {}
  std::string name() const override { return name_; }
  std::string format() const override { return "onnx"; }
  bool available() override { return !targets_.empty(); }
  std::optional<std::string> reason() const override { return std::nullopt; }
  const std::vector<Target>& targets() override { return targets_; }
  std::optional<Target> autoTarget(const Target&) override { return std::nullopt; }
  Json versions() override { return Json::object(); }
  std::unique_ptr<Session> load(const Variant&, const Target&) override { return nullptr; }
  std::optional<Json> placement(Session&) override { return std::nullopt; }

 private:
  std::string name_;
  std::vector<Target> targets_;
};

}  // namespace zentrik::testing
