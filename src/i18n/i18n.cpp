#include "i18n/i18n.h"

#include <atomic>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/util.h"

namespace fv::i18n {

namespace {

// The current language is published as a pointer to a string that lives for the whole process,
// so readers on any thread can load it without a lock.
std::atomic<const Locale*> g_current{nullptr};

const Locale* Intern(const Locale& l) {
  static const Locale* const en = new Locale(kEnglish);
  static const Locale* const zh = new Locale(kChinese);
  if (l == *en) return en;
  if (l == *zh) return zh;
  // Other codes only come from SetCurrent; keep each one alive forever.
  static std::mutex mu;
  static auto* others = new std::set<Locale>();
  std::lock_guard<std::mutex> lock(mu);
  return &*others->insert(l).first;
}

const std::unordered_map<std::string_view, const Message*>& Index() {
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, const Message*>();
    for (const Message& msg : Catalogue()) m->emplace(msg.key, &msg);
    return m;
  }();
  return *index;
}

// Makes sure the index exists before main, so the first lookup on a hot path does not build it.
[[maybe_unused]] const bool g_index_ready = !Index().empty();

std::string_view Lookup(std::string_view key) {
  const Message* m = Find(key);
  if (m == nullptr) return key;
  const Locale* cur = g_current.load(std::memory_order_acquire);
  if (auto t = m->text(cur ? std::string_view(*cur) : kEnglish)) return *t;
  return m->zh;
}

}  // namespace

std::optional<std::string_view> Message::text(std::string_view locale) const {
  if (locale == kEnglish) return en;
  if (locale == kChinese) return zh;
  return std::nullopt;
}

const Message* Find(std::string_view key) {
  const auto& index = Index();
  auto it = index.find(key);
  return it == index.end() ? nullptr : it->second;
}

std::optional<Locale> parseLocale(std::string_view v) {
  std::string s = ToLower(TrimSpace(v));
  if (s.empty() || s == "c" || s == "posix") return std::nullopt;
  for (char sep : {'_', '-', '.', '@'}) {
    if (auto pos = s.find(sep); pos != std::string::npos) s.resize(pos);
  }
  if (s == "en") return Locale(kEnglish);
  if (s == "zh" || s == "chs" || s == "cht") return Locale(kChinese);
  return std::nullopt;
}

Locale detect(const EnvLookup& env) {
  for (const char* name : {"FERROVANE_LANG", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::optional<std::string> v = env(name);
    if (!v) continue;
    std::string trimmed = TrimSpace(*v);
    if (trimmed.empty()) continue;
    if (auto l = parseLocale(trimmed)) return *l;
  }
  return Locale(kEnglish);
}

Locale detect() { return detect([](const char* name) { return GetEnv(name); }); }

Locale Init() {
  Locale l = detect();
  SetCurrent(l);
  return l;
}

Locale Current() {
  const Locale* l = g_current.load(std::memory_order_acquire);
  return l ? *l : Locale(kEnglish);
}

void SetCurrent(const Locale& locale) {
  g_current.store(Intern(locale), std::memory_order_release);
}

std::string T(std::string_view key) { return std::string(Lookup(key)); }

std::string TfArgs(std::string_view key, const std::vector<FmtArg>& args) {
  return FormatArgs(Lookup(key), args);
}

Error TErrorfArgs(std::string_view key, const std::vector<FmtArg>& args) {
  return ErrorfArgs(Lookup(key), args);
}

}  // namespace fv::i18n
