// The graph's arena: where each non-constant tensor lives (Graph::PlanArena).
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "graph.h"

namespace tflite {
namespace rt {
namespace {

constexpr size_t kArenaAlignment = 64;

size_t AlignUp(size_t n) { return (n + kArenaAlignment - 1) / kArenaAlignment * kArenaAlignment; }

}  // namespace

bool Graph::PlanArena() {
  // Non-constant tensors that are used get a slot; two tensors may share
  // memory when their lifetimes [first, last] do not overlap. Greedy by size:
  // each tensor goes to the lowest offset free of every placed tensor whose
  // lifetime overlaps.
  struct Item {
    size_t tensor;
    size_t bytes;
    int first;
    int last;
    size_t offset;
  };
  std::vector<Item> items;
  for (size_t i = 0; i < tensors_.size(); ++i) {
    if (tensors_[i].allocation_type != kTfLiteArenaRw) continue;
    // Tensors no running node touches (fused away, or unused) get no memory.
    if (producer_[i] < 0 && last_use_[i] < 0) continue;
    const int first = producer_[i] >= 0 ? producer_[i] : 0;
    int last = last_use_[i];
    if (last < 0) last = producer_[i];  // written but never read
    items.push_back({i, AlignUp(tensors_[i].bytes), first, std::max(first, last), 0});
  }
  std::vector<size_t> order(items.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return items[a].bytes > items[b].bytes; });

  std::vector<size_t> placed;
  size_t total = 0;
  std::vector<std::pair<size_t, size_t>> busy;  // [offset, end) of overlapping placed tensors
  for (size_t k : order) {
    Item& it = items[k];
    busy.clear();
    for (size_t p : placed) {
      const Item& o = items[p];
      if (o.first <= it.last && it.first <= o.last && o.bytes > 0) busy.emplace_back(o.offset, o.offset + o.bytes);
    }
    std::sort(busy.begin(), busy.end());
    size_t offset = 0;
    for (const auto& b : busy) {
      if (offset + it.bytes <= b.first) break;
      offset = std::max(offset, b.second);
    }
    it.offset = offset;
    total = std::max(total, offset + it.bytes);
    placed.push_back(k);
  }

  // Slack at the end: fast kernels may read up to 16 bytes past an input.
  const size_t needed = total + kArenaAlignment;
  if (needed > arena_capacity_) {
    arena_.reset();
    void* p = std::aligned_alloc(kArenaAlignment, needed);
    if (p == nullptr) {
      reporter_->Report("AllocateTensors: cannot allocate an arena of %zu bytes", needed);
      arena_capacity_ = 0;
      return false;
    }
    arena_.reset(static_cast<uint8_t*>(p));
    arena_capacity_ = needed;
  }
  arena_size_ = total;
  // The slack is read, never written: keep it defined.
  std::memset(arena_.get() + total, 0, needed - total);
  for (const Item& it : items) {
    TfLiteTensor& t = tensors_[it.tensor];
    t.data.raw = reinterpret_cast<char*>(arena_.get() + it.offset);
    // Variables (state kept across runs) start at zero.
    if (t.is_variable) std::memset(t.data.raw, 0, t.bytes);
  }
  return true;
}

}  // namespace rt
}  // namespace tflite
