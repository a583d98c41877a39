#include "display/row_cache.h"

namespace pathgauge {

void RowCache::Append(std::string& out, size_t i, RowKey key,
                      const std::function<void(std::string&)>& format) {
  if (i >= rows_.size()) rows_.resize(i + 1);
  Row& row = rows_[i];
  if (!row.made || row.key != key) {
    row.made = false;  // should format throw, the half-made text is never used
    row.text.clear();
    format(row.text);
    row.key = key;
    row.made = true;
  }
  out += row.text;
}

}  // namespace pathgauge
