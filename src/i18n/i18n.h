// Interface language and message lookup.
//
// Every user-visible or logged text lives in one built-in catalogue under a dotted key, with an
// English ("en") and a Chinese ("zh") text. The language is chosen once at start (Init) from the
// environment; T and Tf look texts up in it, falling back to Chinese and then to the key itself.
// Texts are format strings for fv::Sprintf.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace fv::i18n {

// A language code; the catalogue knows "en" and "zh".
using Locale = std::string;

inline constexpr std::string_view kEnglish = "en";
inline constexpr std::string_view kChinese = "zh";

// One catalogue row.
struct Message {
  std::string_view key;
  std::string_view en;
  std::string_view zh;

  // The text in `locale`, or nullopt when the row has none in that language.
  std::optional<std::string_view> text(std::string_view locale) const;
};

// The whole catalogue, in its fixed order. Read-only for the life of the process.
std::span<const Message> Catalogue();
// The row of `key`, or nullptr.
const Message* Find(std::string_view key);

// Accepts locale names such as "zh_CN.UTF-8", "zh-TW", "cht", "en_US" and returns the language;
// nullopt for anything else ("C", "POSIX", "fr_FR", "english", empty).
std::optional<Locale> parseLocale(std::string_view v);

// Reads an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The language the environment asks for: FERROVANE_LANG, then LC_ALL, LC_MESSAGES and LANG; the
// first one that parseLocale accepts wins, unusable values are skipped; "en" when none fits.
Locale detect();
Locale detect(const EnvLookup& env);

// Detects the language, makes it current and returns it. Called once by the entry point.
Locale Init();
// The current language ("en" until Init or SetCurrent ran).
Locale Current();
// Replaces the current language. Init is the normal way; this serves tests and embedders.
void SetCurrent(const Locale& locale);

// The text of `key` in the current language, else its Chinese text, else `key` itself.
std::string T(std::string_view key);

// T's lookup, formatted with `args`; a key missing from the catalogue is used as the format.
std::string TfArgs(std::string_view key, const std::vector<FmtArg>& args);
template <class... A>
std::string Tf(std::string_view key, const A&... args) {
  return TfArgs(key, std::vector<FmtArg>{FmtArg(args)...});
}

// For texts with %w: an error whose message is the formatted text and whose cause is the %w
// argument.
Error TErrorfArgs(std::string_view key, const std::vector<FmtArg>& args);
template <class... A>
Error TErrorf(std::string_view key, const A&... args) {
  return TErrorfArgs(key, std::vector<FmtArg>{FmtArg(args)...});
}

}  // namespace fv::i18n
