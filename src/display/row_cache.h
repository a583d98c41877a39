// The rows of the previous frame, each with what it was made from, so that a frame formats only
// the rows of hops that changed since.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hop/hop.h"

namespace pathgauge {

// What a row's text is made from: the hop and its change count. A row depends on its hop's
// snapshot alone (the table's width is fixed, the time-to-live and the check mark are in the
// snapshot), so rows made for equal keys are equal.
struct RowKey {
  const Hop* hop = nullptr;
  uint64_t changes = 0;
  bool operator==(const RowKey&) const = default;
};

// One cache serves the hops of one tracer, which outlive it.
class RowCache {
 public:
  // Appends row `i` to `out`: the kept text when it was made for `key`, else the text `format`
  // appends to an empty string, which is kept for `key`.
  void Append(std::string& out, size_t i, RowKey key,
              const std::function<void(std::string&)>& format);

 private:
  struct Row {
    bool made = false;
    RowKey key;
    std::string text;
  };
  // Rows beyond the frame's are kept: a hop that comes back into view unchanged needs no new row.
  std::vector<Row> rows_;
};

}  // namespace pathgauge
