#include "ep_catalog.h"

namespace zk {
namespace {

// Linux has no system catalog of execution-provider libraries: the catalog opens and is empty.
class EmptyCatalog final : public EpCatalog {
 public:
  int32_t create(bool& opened) override {
    opened = true;
    return 0;
  }
  int32_t enum_providers(std::vector<Provider>&) override { return 0; }
  int32_t name_size(Provider, size_t& size) override {
    size = 0;
    return 0;
  }
  int32_t name(Provider, char*, size_t) override { return 0; }
  int32_t ensure_ready(Provider) override { return 0; }
  int32_t library_path_size(Provider, size_t& size) override {
    size = 0;
    return 0;
  }
  int32_t library_path(Provider, char*, size_t) override { return 0; }
};

}  // namespace

EpCatalog& platform_ep_catalog() {
  static EmptyCatalog catalog;
  return catalog;
}

}  // namespace zk
