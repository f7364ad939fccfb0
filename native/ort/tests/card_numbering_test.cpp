// Numbering of identical cards and repeated keys, on target lists and on rows given as text.
#include <gtest/gtest.h>

#include "card_numbering.h"
#include "documents.h"

namespace zk {
namespace {

EpTarget card(const char* key, const char* ep, const char* id, const char* adapter,
              const char* name = "Card", const char* role = "gpu") {
  EpTarget target;
  target.key = key;
  target.role = role;
  target.ep = ep;
  target.id = id;
  target.adapter_key = adapter;
  target.name = name;
  return target;
}

struct Numbered {
  std::string key, id, name;
  bool operator==(const Numbered&) const = default;
};

std::vector<Numbered> numbered(std::vector<EpTarget> targets) {
  number_identical_cards(targets);
  std::vector<Numbered> out;
  for (const EpTarget& t : targets) out.push_back({t.key, t.id, t.name});
  return out;
}

void PrintTo(const Numbered& n, std::ostream* os) {
  *os << n.key << "|" << n.id << "|" << n.name;
}

TEST(CardNumbering, IdenticalCardsAreNumberedByAdapterAcrossProviders) {
  // Two identical cards seen by DirectML and by CUDA, the CUDA ones listed in the other order.
  EXPECT_EQ(numbered({card("dml-gpu", "DmlExecutionProvider", "pci-10de-2684", "0000:01:00.0"),
                      card("dml-gpu", "DmlExecutionProvider", "pci-10de-2684", "0000:02:00.0"),
                      card("cuda-gpu", "CUDAExecutionProvider", "pci-10de-2684", "0000:02:00.0"),
                      card("cuda-gpu", "CUDAExecutionProvider", "pci-10de-2684", "0000:01:00.0")}),
            (std::vector<Numbered>{{"dml-gpu", "pci-10de-2684#1", "Card #1"},
                                   {"dml-gpu-2", "pci-10de-2684#2", "Card #2"},
                                   {"cuda-gpu-2", "pci-10de-2684#2", "Card #2"},
                                   {"cuda-gpu", "pci-10de-2684#1", "Card #1"}}));
}

TEST(CardNumbering, CardsWithoutAdapterIdentityAreNumberedInListOrder) {
  EXPECT_EQ(numbered({card("dml-gpu", "DmlExecutionProvider", "pci-10de-2684", ""),
                      card("dml-gpu", "DmlExecutionProvider", "pci-10de-2684", "")}),
            (std::vector<Numbered>{{"dml-gpu", "pci-10de-2684#1", "Card #1"},
                                   {"dml-gpu-2", "pci-10de-2684#2", "Card #2"}}));
}

TEST(CardNumbering, RepeatedKeysWithoutIdenticalCards) {
  const std::pair<std::vector<EpTarget>, std::vector<Numbered>> cases[] = {
      // A single card keeps everything.
      {{card("dml-gpu", "DmlExecutionProvider", "pci-10de-2684", "0000:01:00.0")},
       {{"dml-gpu", "pci-10de-2684", "Card"}}},
      // Two different cards: the second key gets the PCI device id in decimal.
      {{card("dml-gpu", "DmlExecutionProvider", "pci-10de-2684", "a"),
        card("dml-gpu", "DmlExecutionProvider", "pci-1002-744c", "b")},
       {{"dml-gpu", "pci-10de-2684", "Card"}, {"dml-gpu-29772", "pci-1002-744c", "Card"}}},
      // CPU targets never take part in card numbering; their keys get occurrence numbers.
      {{card("cpu", "CPUExecutionProvider", "cpu", "", "CPU", "cpu"),
        card("cpu", "CPUExecutionProvider", "cpu", "", "CPU", "cpu"),
        card("cpu", "CPUExecutionProvider", "cpu", "", "CPU", "cpu")},
       {{"cpu", "cpu", "CPU"}, {"cpu-2", "cpu", "CPU"}, {"cpu-3", "cpu", "CPU"}}},
      // An empty id takes no part in the card steps, but a repeated key still gets a number.
      {{card("acme-npu", "AcmeExecutionProvider", "", "", "NPU", "npu"),
        card("acme-npu", "AcmeExecutionProvider", "", "", "NPU", "npu")},
       {{"acme-npu", "", "NPU"}, {"acme-npu-2", "", "NPU"}}},
      // A key made by a suffix is not counted again.
      {{card("k", "E", "", ""), card("k", "E", "", ""), card("k-2", "E", "", "")},
       {{"k", "", "Card"}, {"k-2", "", "Card"}, {"k-2", "", "Card"}}},
  };
  for (const auto& [targets, expected] : cases) EXPECT_EQ(numbered(targets), expected);
}

TEST(NumberCardsText, RowsInNumberedRowsOut) {
  const std::pair<std::string, std::string> cases[] = {
      {"k1\tgpu\tE\tpci-10de-2684\tA\tCard\nk1\tgpu\tE\tpci-10de-2684\tB\tCard",
       "k1\tpci-10de-2684#1\tCard #1\nk1-2\tpci-10de-2684#2\tCard #2\n"},
      // Rows of five or seven fields are ignored; a trailing line feed adds no row.
      {"a\tgpu\tE\tid\tA\nb\tgpu\tE\tid\tA\tName\nc\tgpu\tE\tid\tA\tName\textra\n",
       "b\tid\tName\n"},
      // A carriage return stays part of the last field; a trailing tab is an empty field.
      {"k\tcpu\tE\tcpu\t\tCPU\r\nk\tcpu\tE\tcpu\t\t\n", "k\tcpu\tCPU\r\nk-2\tcpu\t\n"},
      {"", ""},
      {"\n\n", ""},
  };
  for (const auto& [rows, expected] : cases) EXPECT_EQ(number_cards_text(rows), expected) << rows;
}

}  // namespace
}  // namespace zk
