// docs/card-statuses.md and the status table agree: every row of the page
// is a status of the table with its name and words, and every status of the
// table has its row.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kesta/card_abi/statuses.h"

namespace {

std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream in(line.substr(1));
  std::string cell;
  while (std::getline(in, cell, '|')) {
    const size_t a = cell.find_first_not_of(' ');
    const size_t b = cell.find_last_not_of(' ');
    cells.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
  }
  return cells;
}

TEST(CardStatusesPage, ListsEveryStatusOfTheTableWithItsNameAndWords) {
  std::ifstream page(CARD_STATUSES_PAGE);
  ASSERT_TRUE(page) << CARD_STATUSES_PAGE;
  std::set<int> listed;
  std::string line;
  while (std::getline(page, line)) {
    if (line.size() < 2 || line[0] != '|' || line[2] < '0' || line[2] > '9') continue;
    const std::vector<std::string> cells = Cells(line);
    ASSERT_GE(cells.size(), 3u) << line;
    const int number = std::stoi(cells[0]);
    const kesta::CardStatus* row = kesta::FindCardStatus(static_cast<uint16_t>(number));
    ASSERT_NE(row, nullptr) << "the page lists " << number << ", the table does not";
    EXPECT_EQ(cells[1], row->name) << number;
    EXPECT_EQ(cells[2], row->words) << number;
    EXPECT_TRUE(listed.insert(number).second) << number << " twice on the page";
  }
  for (const kesta::CardStatus& s : kesta::kCardStatuses) {
    EXPECT_EQ(listed.count(s.number), 1u) << "status " << s.number << " missing from the page";
  }
}

}  // namespace
