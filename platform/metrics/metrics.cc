/*
 * Keeps named metrics in memory and renders them as Prometheus text. A registry maps each name to
 * one shared family state, which owns the series made for its label values; updates then go
 * straight to sharded atomics without passing through the registry again. A scrape copies the list
 * of families under the registry's lock, then locks and writes one family at a time, calling
 * computed series' functions as it goes. The registry's lock is released before a family's lock is
 * taken, so the two are not held together. Hooks share ownership of the family state, so one may
 * outlive the registry.
 */
#include "veltra/platform/metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <utility>

#include "veltra/base/decimal.h"
#include "veltra/base/error.h"
#include "veltra/base/mutex.h"

namespace veltra::platform::metrics {
namespace internal {

// A fault whose text is `parts` joined, prefixed with "metrics: ".
[[noreturn]] void Refuse(std::initializer_list<std::string_view> parts) {
  std::string text = "metrics: ";
  for (std::string_view p : parts) text.append(p);
  throw base::Fault(text);
}

// Shards are dealt out in turn, once per thread, at the thread's first call: the 1st thread gets
// 0, the 16th gets 15 and the 17th shares 0 again. The number is fixed for the thread's life, so
// later calls touch no shared counter.
size_t ThisShard() noexcept {
  static std::atomic<size_t> next{0};
  thread_local size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

enum class Kind { kCounter, kGauge, kHistogram };

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kCounter:
      return "counter";
    case Kind::kGauge:
      return "gauge";
    case Kind::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// Id is unique within its family and is what a Hook uses to find its function again.
struct Function {
  uint64_t Id;
  std::function<double()> Read;
};

// One combination of label values: a stored metric, or functions.
struct Series {
  std::vector<std::string> Values;
  std::unique_ptr<Counter> StoredCounter;
  std::unique_ptr<Gauge> StoredGauge;
  std::unique_ptr<Histogram> StoredHistogram;
  std::vector<Function> Functions;
};

// Name to Bounds are filled in before the family enters the registry's map and not written
// afterwards, which is why Registry::Impl::Get may compare them without holding Mu.
struct FamilyState {
  std::string Name;
  std::string Help;
  Kind Type;
  std::vector<std::string> LabelNames;
  std::vector<double> Bounds;  // histograms

  base::Mutex Mu;
  // Held by pointer so that a Series stays put when the vector grows. Entries are not removed,
  // even when their last function goes, so such a series still counts towards kMaxSeries.
  std::vector<std::unique_ptr<Series>> All VELTRA_GUARDED_BY(Mu);
  // Starts at 1, leaving 0 as the id of an empty Hook.
  uint64_t NextId VELTRA_GUARDED_BY(Mu) = 1;

  // Finds the series by a linear scan and adds it if absent. The new Series holds no metric or
  // function yet; the caller fills it under the same lock. With no label names the two empty lists
  // compare equal, so such a family has exactly one series.
  Series& Find(std::span<const std::string_view> values) VELTRA_EXCLUSIVE_LOCKS_REQUIRED(Mu) {
    if (values.size() != LabelNames.size()) {
      Refuse({Name, " has ", std::to_string(LabelNames.size()), " labels, given ",
              std::to_string(values.size()), " values"});
    }
    for (auto& s : All) {
      if (std::equal(s->Values.begin(), s->Values.end(), values.begin(), values.end())) return *s;
    }
    // Tested after the scan, so a full family still returns the series it has.
    if (All.size() >= kMaxSeries) Refuse({"too many series in ", Name});
    auto s = std::make_unique<Series>();
    s->Values.assign(values.begin(), values.end());
    All.push_back(std::move(s));
    return *All.back();
  }
};

}  // namespace internal

using internal::FamilyState;
using internal::Kind;
using internal::Series;

namespace {

bool ValidName(std::string_view name, bool metric) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (metric && c == ':');
    // A digit passes except in first place: "a1" is valid, "1a" is not.
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return metric || !name.starts_with("__");
}

// `quote` is set for label values, which stand between double quotes in the output. Help text does
// not, so a quote in it is left alone.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (quote && c == '"') {
      out.append("\\\"");
    } else {
      out.push_back(c);
    }
  }
}

// `name{a="x",b="y"[,le="bound"]} `
void AppendSeriesName(std::string& out, std::string_view name, std::string_view suffix,
                      const FamilyState& f, const Series& s, std::string_view le = {}) {
  out.append(name).append(suffix);
  if (f.LabelNames.empty() && le.empty()) {
    out.push_back(' ');
    return;
  }
  out.push_back('{');
  // Values runs parallel to LabelNames; the count check in FamilyState::Find is what makes this
  // indexing valid.
  for (size_t i = 0; i < f.LabelNames.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(f.LabelNames[i]).append("=\"");
    AppendLabelValue(out, s.Values[i]);
    out.push_back('"');
  }
  if (!le.empty()) {
    if (!f.LabelNames.empty()) out.push_back(',');
    out.append("le=\"").append(le).push_back('"');
  }
  out.append("} ");
}

// Looks for a series with something to show before writing anything, so that HELP and TYPE lines
// do not appear alone when no series was made or when all hooks have gone.
void WriteFamily(std::string& out, FamilyState& f) VELTRA_EXCLUSIVE_LOCKS_REQUIRED(f.Mu) {
  bool any = false;
  for (const auto& s : f.All) {
    if (s->StoredCounter || s->StoredGauge || s->StoredHistogram || !s->Functions.empty()) {
      any = true;
    }
  }
  if (!any) return;
  out.append("# HELP ").append(f.Name).push_back(' ');
  AppendEscaped(out, f.Help, false);
  out.append("\n# TYPE ").append(f.Name).push_back(' ');
  out.append(internal::KindName(f.Type)).push_back('\n');
  std::string le;
  for (const auto& s : f.All) {
    if (s->StoredHistogram) {
      const Histogram::Snapshot snap = s->StoredHistogram->Collect();
      // Runs one past the last bound: Cumulative has an extra entry for +Inf. Bounds {0.5} give
      // two bucket lines, le="0.5" and le="+Inf".
      for (size_t i = 0; i <= f.Bounds.size(); ++i) {
        le.clear();
        if (i < f.Bounds.size()) {
          AppendValue(le, f.Bounds[i]);
        } else {
          le = "+Inf";
        }
        AppendSeriesName(out, f.Name, "_bucket", f, *s, le);
        base::AppendDecimal(out, snap.Cumulative[i]);
        out.push_back('\n');
      }
      AppendSeriesName(out, f.Name, "_sum", f, *s);
      AppendValue(out, snap.Sum);
      out.push_back('\n');
      AppendSeriesName(out, f.Name, "_count", f, *s);
      base::AppendDecimal(out, snap.Count);
      out.push_back('\n');
      continue;
    }
    if (s->StoredCounter) {
      AppendSeriesName(out, f.Name, "", f, *s);
      base::AppendDecimal(out, s->StoredCounter->Value());
    } else if (s->StoredGauge) {
      AppendSeriesName(out, f.Name, "", f, *s);
      base::AppendDecimal(out, s->StoredGauge->Value());
    } else if (!s->Functions.empty()) {
      double sum = 0;
      // The functions run with the family's lock held. Hook::Reset needs that same lock, so a
      // function cannot be removed while it is being called here.
      for (const auto& fn : s->Functions) sum += fn.Read();
      AppendSeriesName(out, f.Name, "", f, *s);
      AppendValue(out, sum);
    } else {
      continue;  // a function series whose hooks all went
    }
    out.push_back('\n');
  }
}

}  // namespace

// ---- Counter, Gauge, Histogram.

uint64_t Counter::Value() const noexcept {
  // The cells are read one after another, so an increment made during the loop may or may not be
  // included.
  uint64_t sum = 0;
  for (const auto& c : cells_) sum += c.N.load(std::memory_order_relaxed);
  return sum;
}

int64_t Gauge::Value() const noexcept {
  // Summed unsigned so that wrapping is well defined. If one thread adds 5 and another, on a
  // different shard, adds -1, the second cell holds 2^64 - 1 and the sum wraps round to 4.
  uint64_t sum = 0;
  for (const auto& c : cells_) sum += c.N.load(std::memory_order_relaxed);
  return static_cast<int64_t>(sum);
}

// The alignment keeps two shards off one 64-byte cache line. Counts has a fixed size for the
// largest histogram; only the first bounds_.size() + 1 slots are used, the last of those for +Inf.
struct alignas(64) Histogram::Shard {
  std::atomic<double> Sum{0};
  std::array<std::atomic<uint64_t>, kMaxBuckets + 1> Counts{};
};

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()), shards_(new Shard[kShards]) {
  if (bounds_.empty() || bounds_.size() > kMaxBuckets) {
    internal::Refuse({"a histogram has 1 to ", std::to_string(kMaxBuckets), " bounds"});
  }
  for (size_t i = 0; i < bounds_.size(); ++i) {
    // The finiteness test is needed besides the ordering test, because a NaN bound compares false
    // with its neighbours and would pass as increasing.
    if (!std::isfinite(bounds_[i]) || (i > 0 && bounds_[i] <= bounds_[i - 1])) {
      throw base::Fault("metrics: histogram bounds must be finite and increasing");
    }
  }
}

// Defined here because deleting the shards needs the complete Shard type, which the header only
// declares.
Histogram::~Histogram() = default;

// The loop asks !(value <= bound) rather than value > bound for the sake of NaN: all comparisons
// with it are false, so this form carries it past every bound to +Inf, where the other would stop
// at bucket 0.
void Histogram::Observe(double value) noexcept {
  size_t bucket = 0;
  while (bucket < bounds_.size() && !(value <= bounds_[bucket])) ++bucket;
  Shard& s = shards_[internal::ThisShard()];
  s.Counts[bucket].fetch_add(1, std::memory_order_relaxed);
  double sum = s.Sum.load(std::memory_order_relaxed);
  // A failed exchange reloads `sum` with the current value, so the next try adds to what another
  // thread on this shard has just stored and no observation is lost from the sum.
  while (!s.Sum.compare_exchange_weak(sum, sum + value, std::memory_order_relaxed)) {
  }
}

Histogram::Snapshot Histogram::Collect() const {
  Snapshot out;
  out.Cumulative.assign(bounds_.size() + 1, 0);
  for (size_t k = 0; k < kShards; ++k) {
    const Shard& s = shards_[k];
    for (size_t i = 0; i <= bounds_.size(); ++i) {
      out.Cumulative[i] += s.Counts[i].load(std::memory_order_relaxed);
    }
    out.Sum += s.Sum.load(std::memory_order_relaxed);
  }
  // Turns counts per bucket into running totals: 2, 2, 1, 3 become 2, 4, 5, 8. Count is then taken
  // from the last of them, so it agrees with the +Inf bucket even while other threads observe. Sum
  // is read separately and may differ from Count by observations in progress.
  for (size_t i = 1; i < out.Cumulative.size(); ++i) out.Cumulative[i] += out.Cumulative[i - 1];
  out.Count = out.Cumulative.back();
  return out;
}

// ---- Families.

template <>
Counter& Family<Counter>::WithLabels(std::span<const std::string_view> values) {
  // The lock covers both the lookup and the creation, so two threads asking for the same new
  // labels get one Counter. The reference is used after the lock is released; that works because
  // series are not removed and Counter updates are atomic.
  base::MutexLock lock(&state_->Mu);
  Series& s = state_->Find(values);
  if (!s.StoredCounter) s.StoredCounter = std::make_unique<Counter>();
  return *s.StoredCounter;
}

template <>
Gauge& Family<Gauge>::WithLabels(std::span<const std::string_view> values) {
  base::MutexLock lock(&state_->Mu);
  Series& s = state_->Find(values);
  if (!s.StoredGauge) s.StoredGauge = std::make_unique<Gauge>();
  return *s.StoredGauge;
}

template <>
Histogram& Family<Histogram>::WithLabels(std::span<const std::string_view> values) {
  base::MutexLock lock(&state_->Mu);
  Series& s = state_->Find(values);
  // Registry::Impl::Get has already tried these bounds, so the constructor does not refuse them
  // here.
  if (!s.StoredHistogram) s.StoredHistogram = std::make_unique<Histogram>(state_->Bounds);
  return *s.StoredHistogram;
}

// ---- Hook.

Hook::Hook(Hook&& other) noexcept
    : family_(std::move(other.family_)), id_(std::exchange(other.id_, 0)) {}

Hook& Hook::operator=(Hook&& other) noexcept {
  // Without this test a self-move would Reset the hook and drop its own function.
  if (this != &other) {
    Reset();
    family_ = std::move(other.family_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Hook::~Hook() { Reset(); }

// The hook does not know its series, so it searches the whole family; ids are unique, so at most
// one function goes. Once this returns, no scrape calls the function any more, and what it
// captured may be destroyed.
void Hook::Reset() {
  if (!family_) return;
  {
    base::MutexLock lock(&family_->Mu);
    for (auto& s : family_->All) {
      std::erase_if(s->Functions, [&](const internal::Function& f) { return f.Id == id_; });
    }
  }
  // Must come after the lock's scope ends: if the registry is gone, this may be the last owner,
  // and it would destroy the mutex while it was still locked.
  family_.reset();
  id_ = 0;
}

// ---- Registry.

struct Registry::Impl {
  struct Entry {
    std::shared_ptr<FamilyState> State;
    // The typed views handed out (only the one of State->Type is used).
    std::unique_ptr<Family<Counter>> Counters;
    std::unique_ptr<Family<Gauge>> Gauges;
    std::unique_ptr<Family<Histogram>> Histograms;
  };
  mutable base::Mutex Mu;
  // Ordered, which gives the text its order by name; std::less<> allows lookup by string_view. Map
  // nodes do not move and entries are not erased, so Get can return a reference that outlasts the
  // lock.
  std::map<std::string, Entry, std::less<>> Families VELTRA_GUARDED_BY(Mu);

  // Returns the existing family if kind, help, label names and bounds all match, and otherwise
  // refuses. The checks come before the insertion, so a refused call leaves no family behind.
  Entry& Get(std::string_view name, std::string_view help, Kind kind,
             std::vector<std::string> labelNames, std::span<const double> bounds) {
    if (!ValidName(name, true)) internal::Refuse({"bad metric name \"", name, "\""});
    for (const auto& l : labelNames) {
      if (!ValidName(l, false) || (kind == Kind::kHistogram && l == "le")) {
        internal::Refuse({"bad label name \"", l, "\" of ", name});
      }
    }
    base::MutexLock lock(&Mu);
    auto it = Families.find(name);
    if (it != Families.end()) {
      const FamilyState& f = *it->second.State;
      if (f.Type != kind || f.Help != help || f.LabelNames != labelNames ||
          !std::equal(f.Bounds.begin(), f.Bounds.end(), bounds.begin(), bounds.end())) {
        internal::Refuse({name, " made again unlike before"});
      }
      return it->second;
    }
    if (kind == Kind::kHistogram) Histogram check(bounds);  // faults on bad bounds
    auto state = std::make_shared<FamilyState>();
    state->Name = std::string(name);
    state->Help = std::string(help);
    state->Type = kind;
    state->LabelNames = std::move(labelNames);
    state->Bounds.assign(bounds.begin(), bounds.end());
    Entry e;
    e.State = state;
    // Plain new, since make_unique has no access to Family's private constructor. The views point
    // at `state` without owning it; the Entry's State keeps it alive.
    e.Counters.reset(new Family<Counter>(state.get()));
    e.Gauges.reset(new Family<Gauge>(state.get()));
    e.Histograms.reset(new Family<Histogram>(state.get()));
    return Families.emplace(std::string(name), std::move(e)).first->second;
  }

  // Get has returned, and released the registry's lock, before the family's lock is taken. The
  // shared_ptr copied here is passed on to the Hook.
  Hook AddFunction(std::string_view name, std::string_view help, Kind kind,
                   std::vector<std::string> labelNames, std::vector<std::string> labelValues,
                   std::function<double()> read) {
    std::shared_ptr<FamilyState> f = Get(name, help, kind, std::move(labelNames), {}).State;
    std::vector<std::string_view> values(labelValues.begin(), labelValues.end());
    base::MutexLock lock(&f->Mu);
    Series& s = f->Find(values);
    // WriteFamily shows a stored value in preference to functions, so a function added to such a
    // series would not appear in the text.
    if (s.StoredCounter || s.StoredGauge) {
      internal::Refuse({"a series of ", f->Name, " is stored and computed at once"});
    }
    const uint64_t id = f->NextId++;
    s.Functions.push_back({id, std::move(read)});
    return Hook(f, id);
  }
};

Registry::Registry() : impl_(std::make_unique<Impl>()) {}
Registry::~Registry() = default;

Family<Counter>& Registry::CounterFamily(std::string_view name, std::string_view help,
                                         std::vector<std::string> labelNames) {
  return *impl_->Get(name, help, Kind::kCounter, std::move(labelNames), {}).Counters;
}

Family<Gauge>& Registry::GaugeFamily(std::string_view name, std::string_view help,
                                     std::vector<std::string> labelNames) {
  return *impl_->Get(name, help, Kind::kGauge, std::move(labelNames), {}).Gauges;
}

Family<Histogram>& Registry::HistogramFamily(std::string_view name, std::string_view help,
                                             std::span<const double> bounds,
                                             std::vector<std::string> labelNames) {
  return *impl_->Get(name, help, Kind::kHistogram, std::move(labelNames), bounds).Histograms;
}

// Calling this again with the same name and help returns the same Counter.
Counter& Registry::AddCounter(std::string_view name, std::string_view help) {
  return CounterFamily(name, help, {}).WithLabels({});
}

Gauge& Registry::AddGauge(std::string_view name, std::string_view help) {
  return GaugeFamily(name, help, {}).WithLabels({});
}

Histogram& Registry::AddHistogram(std::string_view name, std::string_view help,
                                  std::span<const double> bounds) {
  return HistogramFamily(name, help, bounds, {}).WithLabels({});
}

Hook Registry::AddCounterFunction(std::string_view name, std::string_view help,
                                  std::vector<std::string> labelNames,
                                  std::vector<std::string> labelValues,
                                  std::function<double()> read) {
  return impl_->AddFunction(name, help, Kind::kCounter, std::move(labelNames),
                            std::move(labelValues), std::move(read));
}

Hook Registry::AddGaugeFunction(std::string_view name, std::string_view help,
                                std::vector<std::string> labelNames,
                                std::vector<std::string> labelValues,
                                std::function<double()> read) {
  return impl_->AddFunction(name, help, Kind::kGauge, std::move(labelNames), std::move(labelValues),
                            std::move(read));
}

// Appends to `out` without clearing it. Families are locked in turn, so the text is not one
// instant's view of them all. The shared_ptr copies let the registry's lock go before any function
// runs.
void Registry::WriteText(std::string& out) const {
  std::vector<std::shared_ptr<FamilyState>> families;
  {
    base::MutexLock lock(&impl_->Mu);
    families.reserve(impl_->Families.size());
    for (const auto& [name, e] : impl_->Families) families.push_back(e.State);
  }
  for (const auto& f : families) {
    base::MutexLock lock(&f->Mu);
    WriteFamily(out, *f);
  }
}

std::string Registry::Text() const {
  std::string out;
  WriteText(out);
  return out;
}

void AppendValue(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value > 0 ? "+Inf" : "-Inf");
    return;
  }
  // The longest shortest form of a double, such as -2.2250738585072014e-308, takes 24 characters,
  // so 32 are enough. to_chars writes no terminating zero, hence the append up to `end`.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void AppendLabelValue(std::string& out, std::string_view value) { AppendEscaped(out, value, true); }

}  // namespace veltra::platform::metrics
