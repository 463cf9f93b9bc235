/*
 * Splits ffprobe's compact output into rows of fields separated by '|'. An empty line gives an
 * empty row, and a trailing '|' adds no empty field, so a|b| yields two fields.
 */
#include "lomund/test/ffprobe_rows.h"

#include <sstream>

namespace lomund::test {

std::vector<std::vector<std::string>> CompactRows(const std::string& compact) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(compact);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, '|');) fields.push_back(field);
    rows.push_back(std::move(fields));
  }
  return rows;
}

}  // namespace lomund::test
