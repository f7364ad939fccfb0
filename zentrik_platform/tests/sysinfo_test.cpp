/*
 * Checks the collection of machine facts against small fake system trees, so that the outcome
 * depends on planted files and not on the host; one test reads the real machine. plant and
 * plantSupply write the files, fakeSources fixes the facts that do not come from files, and
 * collectSystem turns both into one JSON object. Device rows come either from a probe answer given
 * as JSON or, once the probe is reset, from the sysfs files under the root. A fact that cannot be
 * determined is generally left out of the object, while missing driver versions and "python" stay
 * as explicit nulls.
 */
#include "sysinfo.h"

#include <string>
#include <vector>

#include <sys/sysinfo.h>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "fake_tree.h"
#include "pci_ids.h"
#include "test_support.h"

namespace zentrik {
namespace {

using testing::plant;
using testing::plantLink;
using testing::TempDir;

// The unsigned 64-bit type keeps products such as 16 * kGiB from overflowing a 32-bit int.
constexpr uint64_t kGiB = 1073741824ULL;

// An empty optional means the file is not planted at all, which is a different case from a file
// that says "0".
struct Supply {
  std::string name, type;
  std::optional<std::string> online, scope, present;
};

// Values end in a newline as they do in sysfs, so the reader has to trim them before comparing.
void plantSupply(const std::string& root, const Supply& s) {
  const std::string dir = "sys/class/power_supply/" + s.name + "/";
  plant(root, dir + "type", s.type + "\n");
  if (s.online) plant(root, dir + "online", *s.online + "\n");
  if (s.scope) plant(root, dir + "scope", *s.scope + "\n");
  if (s.present) plant(root, dir + "present", *s.present + "\n");
}

// An online Mains or USB supply gives true. Failing that, a present system battery gives false.
// Batteries with scope "Device" or present "0" do not count, and what remains decides: nothing at
// all gives true, while an offline mains or a lone UPS leaves the answer unknown.
TEST(OnAcPower, FollowsTheMainsSupplyThenTheBattery) {
  const Supply acOn{"AC", "Mains", "1", {}, {}};
  const Supply acOff{"AC", "Mains", "0", {}, {}};
  const Supply usbOn{"ucsi-source-psy-USBC000:001", "USB", "1", {}, {}};
  const Supply battery{"BAT0", "Battery", {}, {}, "1"};
  const Supply removedBattery{"BAT0", "Battery", {}, {}, "0"};
  const Supply mouse{"hid-00:11:22:33:44:55-battery", "Battery", {}, "Device", "1"};
  const Supply ups{"ups0", "UPS", "1", {}, {}};
  struct Case {
    const char* what;
    std::vector<Supply> supplies;
    std::optional<bool> expected;
  };
  const std::vector<Case> cases = {
      {"mains online with a battery", {acOn, battery}, true},
      {"mains offline with a battery", {acOff, battery}, false},
      {"battery alone", {battery}, false},
      {"usb supply online with a battery", {battery, usbOn}, true},
      {"no supply at all", {}, true},
      {"only a mouse battery", {mouse}, true},
      {"mains offline with a mouse battery", {acOff, mouse}, std::nullopt},
      {"mains offline, battery removed", {acOff, removedBattery}, std::nullopt},
      {"only a UPS", {ups}, std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir root;
    // Made even when the case has no supplies, so that "no supply at all" tests an empty folder
    // and not a missing one.
    std::filesystem::create_directories(root.file("sys/class/power_supply"));
    for (const Supply& s : c.supplies) plantSupply(root.path(), s);
    EXPECT_EQ(onAcPower(root.path()), c.expected) << c.what;
  }
  // A missing sys tree means nothing can be known, but sys/class without power_supply is itself an
  // answer: no battery, so the machine counts as being on mains.
  TempDir noSys, noClass;
  EXPECT_EQ(onAcPower(noSys.path()), std::nullopt) << "no /sys at all";
  std::filesystem::create_directories(noClass.file("sys/class/net"));
  EXPECT_EQ(onAcPower(noClass.path()), true) << "a kernel without power supplies";
}

TEST(GbOf, RoundsHalfToEvenOnTheExactValue) {
  EXPECT_EQ(gbOf(16 * kGiB), 16.0);
  // 7.25 and 7.75 are exact in binary and lie halfway between two tenths, so the even last digit
  // decides: 7.2 and 7.8. Rounding halves upward would give 7.3 for the first. A size of 0 counts
  // as unknown.
  EXPECT_EQ(gbOf(29 * kGiB / 4), 7.2);  // 7.25 GiB
  EXPECT_EQ(gbOf(31 * kGiB / 4), 7.8);  // 7.75 GiB
  EXPECT_EQ(gbOf(0), std::nullopt);
  EXPECT_EQ(gbOf(std::nullopt), std::nullopt);
}

TEST(WholeNumber, AcceptsOnlyADecimalInteger) {
  EXPECT_EQ(wholeNumber("22631"), 22631);
  EXPECT_EQ(wholeNumber(" 42\n"), 42);
  // Digits followed by other text are refused as a whole instead of being read as 6.
  EXPECT_EQ(wholeNumber("6.1.0-18-amd64"), std::nullopt);
  EXPECT_EQ(wholeNumber(""), std::nullopt);
  // Twenty nines exceed even the unsigned 64-bit range, and the result must be empty rather than
  // wrapped or clamped.
  EXPECT_EQ(wholeNumber("99999999999999999999"), std::nullopt);
}

// Facts of a fake tree with a fixed probe answer, so only the files decide.
FactSources fakeSources(const std::string& root, Json probe = Json::object()) {
  FactSources sources;
  sources.root = root;
  sources.kernelRelease = "6.1.0-18-amd64";
  sources.cpuCores = 8;
  sources.totalMemoryBytes = 16 * kGiB;
  // Tests that want the devices read from files under the root call probe.reset() on the result.
  sources.probe = std::move(probe);
  return sources;
}

TEST(CollectSystem, ReadsTheOsFilesInTheFixedKeyOrder) {
  TempDir root;
  plant(root.path(), "etc/os-release",
        "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
  // The first "model name" wins and loses its trailing spaces. The second processor is there to
  // show that later ones are not used.
  plant(root.path(), "proc/cpuinfo",
        "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) Ultra 7 155H  \n\n"
        "processor\t: 1\nmodel name\t: ignored\n");
  plantSupply(root.path(), {"AC", "Mains", "1", {}, {}});
  // The single GPU object must become a list of one row, and the empty NPU list must leave no
  // "npu" key.
  Json probe = Json::parse(R"({"npu": [], "gpu": {"Name": "GPU A", "DriverVersion": "1.2"},
                               "cs": [{"Manufacturer": "Dell Inc.", "Model": "XPS 13"}]})");
  Json system = collectSystem(fakeSources(root.path(), probe));
  // Comparing dumped text checks the order of the keys as well as their values. Parsing the
  // expected text first only removes its line breaks and spaces.
  EXPECT_EQ(system.dump(), Json::parse(R"({"os": "Linux", "arch": "x86_64", "python": null,
      "os_version": "Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64",
      "cpu": "Intel(R) Core(TM) Ultra 7 155H", "cpu_cores": 8, "ram_gb": 16.0,
      "on_ac_power": true, "device_model": "Dell Inc. XPS 13",
      "gpu": [{"name": "GPU A", "driver_version": "1.2"}]})").dump());
}

TEST(CollectSystem, OsVersionFallsBackAndAWholeReleaseIsTheBuild) {
  // The three roots cover a file in usr/lib only, no file, and both files, where the one in etc
  // wins. Single quotes, double quotes and escaped quotes all have to be removed from the value.
  TempDir libOnly, none, quoted;
  plant(libOnly.path(), "usr/lib/os-release", "PRETTY_NAME='Fedora Linux 40'\n");
  plant(quoted.path(), "etc/os-release", "PRETTY_NAME=\"Say \\\"hi\\\"\"\n");
  plant(quoted.path(), "usr/lib/os-release", "PRETTY_NAME=\"not read\"\n");
  EXPECT_EQ(osVersion(libOnly.path(), "6.8.0"), "Fedora Linux 40 6.8.0");
  EXPECT_EQ(osVersion(quoted.path(), std::nullopt), "Say \"hi\"");
  EXPECT_EQ(osVersion(none.path(), "6.8.0"), "6.8.0");
  EXPECT_EQ(osVersion(none.path(), std::nullopt), std::nullopt);

  FactSources sources = fakeSources(none.path());
  // A release that is entirely a number appears twice: as the integer os_build and as the text
  // os_version. The usual "6.1.0-18-amd64" gives no os_build, which the last line checks.
  sources.kernelRelease = "22631";
  sources.totalMemoryBytes = 0;
  Json system = collectSystem(sources);
  EXPECT_EQ(system["os_build"], 22631);
  EXPECT_EQ(system["os_version"], "22631");
  EXPECT_FALSE(system.contains("ram_gb"));
  EXPECT_FALSE(system.contains("cpu"));
  EXPECT_FALSE(collectSystem(fakeSources(none.path())).contains("os_build"));
}

TEST(CollectSystem, ProbeShapes) {
  TempDir root;
  auto facts = [&](const char* probe) { return collectSystem(fakeSources(root.path(), Json::parse(probe))); };

  // A null driver version is kept in the row as null, whereas a null "npu" or "cs" removes the
  // whole key.
  Json single = facts(R"({"gpu": {"Name": "Only", "DriverVersion": null}, "npu": null, "cs": null})");
  EXPECT_EQ(single["gpu"], Json::parse(R"([{"name": "Only", "driver_version": null}])"));
  EXPECT_FALSE(single.contains("npu"));
  EXPECT_FALSE(single.contains("device_model"));

  // A row without a usable name is dropped and its neighbours are kept: two rows go in and one
  // comes out, for GPU and NPU alike.
  Json rows = facts(R"({"gpu": [{"DriverVersion": "1"}, {"Name": "Second"}],
                        "npu": [{"DeviceName": "NPU", "Manufacturer": "Intel"}, {"DeviceName": null}]})");
  EXPECT_EQ(rows["gpu"], Json::parse(R"([{"name": "Second", "driver_version": null}])"));
  EXPECT_EQ(rows["npu"],
            Json::parse(R"([{"name": "NPU", "vendor": "Intel", "driver_version": null}])"));

  // One row of the wrong type discards the whole fact, so in the last text the valid model "M" is
  // lost too. The remaining facts are still returned.
  for (const char* bad : {R"({"gpu": [1]})", R"({"npu": "text"})", R"({"cs": [{"Model": "M"}, []]})"}) {
    Json dropped = facts(bad);
    EXPECT_EQ(dropped.dump(), R"({"os":"Linux","arch":"x86_64","python":null})") << bad;
  }
  // Called directly, probeRows reports a wrong type by throwing, while a missing key is simply an
  // empty list.
  EXPECT_THROW(probeRows(Json::parse(R"({"gpu": 3})"), "gpu"), TypeError);
  EXPECT_TRUE(probeRows(Json::parse("{}"), "gpu").empty());
}

TEST(CollectSystem, DeviceModelJoinsTheDmiTextsThatAreThere) {
  struct Case {
    std::optional<std::string> vendor, product;
    std::optional<std::string> expected;
  };
  // A text that is blank after trimming counts as missing, so the joining space appears only when
  // both parts have content: "\n" and "XPS 13 9340\n" give "XPS 13 9340".
  const std::vector<Case> cases = {
      {"LENOVO\n", "21KC\n", "LENOVO 21KC"},
      {"\n", "XPS 13 9340\n", "XPS 13 9340"},
      {std::nullopt, "Model Only\n", "Model Only"},
      {"Vendor Only\n", " \n", "Vendor Only"},
      {"\n", "\n", std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir root;
    std::filesystem::create_directories(root.file("sys/class/dmi/id"));
    if (c.vendor) plant(root.path(), "sys/class/dmi/id/sys_vendor", *c.vendor);
    if (c.product) plant(root.path(), "sys/class/dmi/id/product_name", *c.product);
    FactSources sources = fakeSources(root.path());
    // Without a probe answer the model has to come from the DMI files planted above.
    sources.probe.reset();
    Json system = collectSystem(sources);
    if (c.expected) EXPECT_EQ(system["device_model"], *c.expected);
    else EXPECT_FALSE(system.contains("device_model")) << system.dump();
  }
  TempDir noDmi;
  EXPECT_EQ(sysfsProbe(noDmi.path())["cs"], Json::array());
}

// A laptop with an Intel NPU and iGPU and an NVIDIA card whose module states its version.
void plantDevices(const std::string& root) {
  auto pci = [&](const std::string& slot, const std::string& cls, const std::string& vendor,
                 const std::string& device, const std::optional<std::string>& driver) {
    const std::string dir = "sys/bus/pci/devices/" + slot + "/";
    plant(root, dir + "class", cls + "\n");
    plant(root, dir + "vendor", vendor + "\n");
    plant(root, dir + "device", device + "\n");
    if (driver) plantLink(root, dir + "driver", "../../../bus/pci/drivers/" + *driver);
  };
  // The class decides what is listed: 0x03 is a display device and 0x12 an accelerator. The 0x06
  // bridge has neither class and must not appear in the results.
  pci("0000:00:00.0", "0x060000", "0x8086", "0x7d01", std::nullopt);
  pci("0000:00:02.0", "0x030000", "0x8086", "0x7d55", "i915");
  pci("0000:00:0b.0", "0x120000", "0x8086", "0x7d1d", "intel_vpu");
  pci("0000:01:00.0", "0x030200", "0x10de", "0x2684", "nvidia");
  std::filesystem::create_directories(std::filesystem::path(root) / "sys/bus/pci/drivers/i915");
  std::filesystem::create_directories(std::filesystem::path(root) / "sys/bus/pci/drivers/intel_vpu");
  // The NVIDIA version is reached from the driver folder through this link to
  // sys/module/nvidia/version. The Intel drivers have no such file, so their versions are null.
  plantLink(root, "sys/bus/pci/drivers/nvidia/module", "../../../../module/nvidia");
  plant(root, "sys/module/nvidia/version", "550.54.14\n");
  std::filesystem::create_directories(std::filesystem::path(root) / "sys/module/i915");
  plantLink(root, "sys/class/accel/accel0/device", "../../../bus/pci/devices/0000:00:0b.0");
}

// Indentation carries the meaning: no tab for a vendor, one for a device, two for a subsystem. The
// "C 03" line ends the vendor list, so the "00" line below it must not become a device of 10de.
const char* kPciIds =
    "# comment\n"
    "8086  Intel Corporation\n"
    "\t7d1d  Meteor Lake NPU\n"
    "\t7d55  Meteor Lake-P [Intel Arc Graphics]\n"
    "\t\t1028 0c62  a subsystem\n"
    "10de  NVIDIA Corporation\n"
    "\t2684  AD102 [GeForce RTX 4090]\n"
    "C 03  Display controller\n"
    "\t00  VGA compatible controller\n";

TEST(SysfsProbe, ListsAcceleratorsAndDisplayDevicesWithoutPciIds) {
  TempDir root;
  plantDevices(root.path());
  Json probe = sysfsProbe(root.path());
  // With no name list, the name is built from the ids without their 0x prefix: 0x8086 and 0x7d1d
  // become "PCI 8086:7d1d", and the bare vendor id serves as the manufacturer.
  EXPECT_EQ(probe["npu"], Json::parse(R"([{"DeviceName": "PCI 8086:7d1d", "Manufacturer": "8086",
                                           "DriverVersion": null}])"));
  EXPECT_EQ(probe["gpu"], Json::parse(R"([{"Name": "PCI 8086:7d55", "DriverVersion": null},
                                           {"Name": "PCI 10de:2684", "DriverVersion": "550.54.14"}])"));
}

TEST(SysfsProbe, NamesDevicesFromPciIds) {
  for (const char* location : {"usr/share/misc/pci.ids", "usr/share/hwdata/pci.ids"}) {
    TempDir root;
    plantDevices(root.path());
    plant(root.path(), location, kPciIds);
    FactSources sources = fakeSources(root.path());
    sources.probe.reset();
    Json system = collectSystem(sources);
    // The NPU row has its own vendor key, so its name holds the device alone. GPU rows have no
    // such key and carry the vendor within the name.
    EXPECT_EQ(system["npu"], Json::parse(R"([{"name": "Meteor Lake NPU",
        "vendor": "Intel Corporation", "driver_version": null}])")) << location;
    EXPECT_EQ(system["gpu"], Json::parse(R"([
        {"name": "Intel Corporation Meteor Lake-P [Intel Arc Graphics]", "driver_version": null},
        {"name": "NVIDIA Corporation AD102 [GeForce RTX 4090]", "driver_version": "550.54.14"}])"))
        << location;
  }
}

TEST(PciIds, KnowsVendorsAndTheirDevicesOnly) {
  PciIds ids = PciIds::parse(kPciIds);
  EXPECT_EQ(ids.vendor("10de"), "NVIDIA Corporation");
  EXPECT_EQ(ids.device("8086", "7d55"), "Meteor Lake-P [Intel Arc Graphics]");
  // Device ids have meaning only within a vendor: 7d55 is listed under 8086, not under 10de.
  EXPECT_EQ(ids.device("10de", "7d55"), std::nullopt);
  EXPECT_EQ(ids.device("1028", "0c62"), std::nullopt);  // a subsystem line is no device
  EXPECT_EQ(ids.vendor("03"), std::nullopt);
}

TEST(CollectSystem, ThisMachine) {
  Json system = collectSystem();
  // Has to stop the test on failure: indexing a missing key in a non-const object inserts null,
  // and the next check would then pass by accident.
  ASSERT_TRUE(system.contains("python"));
  EXPECT_TRUE(system["python"].is_null());
  EXPECT_EQ(system["os"], "Linux");
  EXPECT_EQ(system["arch"], "x86_64");
  EXPECT_FALSE(system.contains("emulated"));
  EXPECT_EQ(system["cpu_cores"], get_nprocs());
  EXPECT_TRUE(system["ram_gb"].is_number_float());
  EXPECT_TRUE(system["os_version"].is_string());
}

TEST(CollectSystem, ExtraFactsReplaceTheOsFacts) {
  TempDir root;
  // The extra facts take the place of the collected ones and are not merged with them: cpu_cores
  // and os_version vanish although the sources have them. A null such as "gpu" is left out.
  Json system = collectSystem(fakeSources(root.path()),
                              Json::parse(R"({"cpu": "Given", "gpu": null, "ram_gb": 8.0})"));
  EXPECT_EQ(system.dump(),
            R"({"os":"Linux","arch":"x86_64","python":null,"cpu":"Given","ram_gb":8.0})");
}

}  // namespace
}  // namespace zentrik
