/*
 * Formats printf-style text for the fv argument types. FormatImpl scans the format, parses flags,
 * width, precision and verb into a Directive, and hands each argument to Render, which chooses
 * text by the variant index of the FmtArg and then pads it with Pad. A mismatched verb produces
 * %!verb(type=value) text, a missing argument %!verb(MISSING), and leftover arguments a trailing
 * %!(EXTRA ...) list, so formatting never fails. ErrorfArgs runs the same scan but records the
 * first %w argument so that a non-empty Error given there becomes the cause of the result.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/util.h"

namespace fv {

namespace {

// Peels prec low digits off v, inserting nothing until the first nonzero one, and leaves the rest
// in whole; e.g. v=1500, prec=3 sees 0, 0, 5, leaving 1, so frac is ".5" and whole is 1; all-zero
// digits give an empty frac with no dot.
std::string FracDigits(uint64_t v, int prec, uint64_t* whole) {
  // The fractional part of v / 10^prec without trailing zeros, with its leading dot.
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = int(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), char('0' + digit));
    v /= 10;
  }
  if (print) frac.insert(frac.begin(), '.');
  *whole = v;
  return frac;
}

// Rejects C0 and C1 control codes, DEL, the listed code points and ranges, and everything from
// 0xF0000 up; Quote escapes whatever fails this test.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xF0000) return false;
  return true;
}

// Shortest decimal digits and exponent of d (d > 0): d = 0.DIGITS * 10^dp.
void ShortestDigits(double d, std::string* digits, int* dp) {
  // to_chars with no precision gives the shortest text that reads back as the same double; e.g.
  // 1500 prints as 1.5e+03, giving digits "15", exponent 3 and dp 4.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  auto e = s.find('e');
  std::string mant = s.substr(0, e);
  int exp = std::stoi(s.substr(e + 1));
  // The dot is dropped from the mantissa, then trailing zeros are trimmed while keeping at least
  // one digit, so digits is never empty.
  digits->clear();
  for (char c : mant)
    if (c != '.') *digits += c;
  while (digits->size() > 1 && digits->back() == '0') digits->pop_back();
  *dp = exp + 1;
}

// %v of a float: shortest digits, %e form when the exponent is < -4 or >= 6.
std::string FloatV(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Zero is handled here because ShortestDigits needs d > 0; negative zero keeps its sign.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  std::string sign = d < 0 ? "-" : "";
  std::string digits;
  int dp;
  ShortestDigits(std::fabs(d), &digits, &dp);
  int exp = dp - 1;
  // Example: 1e-5 yields digits "1" and exp -5, so it takes this branch and prints 1e-05; 123456
  // has exp 5 and stays plain.
  if (exp < -4 || exp >= 6) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    // The exponent always gets a sign and at least two digits.
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return out + eb;
  }
  std::string out = sign;
  // dp at or below zero needs zeros after "0.", dp at or past the digit count needs trailing
  // zeros, otherwise the dot falls inside; with digits "15", dp 0 gives 0.15, dp 4 gives 1500 and
  // dp 1 gives 1.5.
  if (dp <= 0) {
    out += "0." + std::string(size_t(-dp), '0') + digits;
  } else if (size_t(dp) >= digits.size()) {
    out += digits + std::string(size_t(dp) - digits.size(), '0');
  } else {
    out += digits.substr(0, size_t(dp)) + "." + digits.substr(size_t(dp));
  }
  return out;
}

// width and prec stay -1 when the format gives none, which Pad, FloatText and the string precision
// check read as not given.
struct Directive {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1, prec = -1;
  char verb = 0;
};

// Width is compared with RuneCount, not bytes; '-' wins over '0', and zero fill goes after a
// leading sign and only for numeric text; e.g. "-5" with %04d becomes "-005".
std::string Pad(const std::string& s, const Directive& sp, bool numeric) {
  if (sp.width < 0) return s;
  size_t n = RuneCount(s);
  if (n >= size_t(sp.width)) return s;
  size_t fill = size_t(sp.width) - n;
  if (sp.minus) return s + std::string(fill, ' ');
  if (sp.zero && numeric) {
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.substr(0, at) + std::string(fill, '0') + s.substr(at);
  }
  return std::string(fill, ' ') + s;
}

std::string IntText(int64_t v, const Directive& sp) {
  std::string s;
  if (sp.verb == 'x' || sp.verb == 'X') {
    // Negating v+1 and adding one gets the magnitude of INT64_MIN without overflow; hex of a
    // negative value prints a minus sign and that magnitude.
    uint64_t u = v < 0 ? uint64_t(-(v + 1)) + 1 : uint64_t(v);
    char b[32];
    std::snprintf(b, sizeof b, sp.verb == 'x' ? "%llx" : "%llX", (unsigned long long)u);
    s = std::string(v < 0 ? "-" : "") + (sp.sharp ? (sp.verb == 'x' ? "0x" : "0X") : "") + b;
  } else {
    s = std::to_string(v);
    // For non-negative decimals '+' takes precedence over ' '.
    if (sp.plus && v >= 0) s = "+" + s;
    else if (sp.space && v >= 0) s = " " + s;
  }
  return s;
}

std::string UintText(uint64_t v, const Directive& sp) {
  if (sp.verb == 'x' || sp.verb == 'X') {
    char b[32];
    std::snprintf(b, sizeof b, sp.verb == 'x' ? "%llx" : "%llX", (unsigned long long)v);
    return std::string(sp.sharp ? (sp.verb == 'x' ? "0x" : "0X") : "") + b;
  }
  std::string s = std::to_string(v);
  // Unsigned decimals take the '+' flag but not the ' ' flag.
  if (sp.plus) s = "+" + s;
  return s;
}

// %v, and %g without a precision, use the shortest form from FloatV; other verbs build a C format
// from flags and precision only, since Pad applies the width afterwards.
std::string FloatText(double d, const Directive& sp) {
  char verb = sp.verb;
  if (verb == 'v' || (verb == 'g' && sp.prec < 0)) return FloatV(d);
  std::string f = "%";
  if (sp.plus) f += '+';
  if (sp.space) f += ' ';
  if (sp.sharp) f += '#';
  if (sp.prec >= 0) f += "." + std::to_string(sp.prec);
  f += (verb == 'F' ? 'f' : verb);
  char b[512];
  std::snprintf(b, sizeof b, f.c_str(), d);
  return b;
}

// Hex of the string's bytes, upper-cased for %X, with a 0x or 0X prefix only under '#' and only
// when the input is non-empty.
std::string HexString(const std::string& s, const Directive& sp) {
  std::string h = HexLower(s);
  if (sp.verb == 'X')
    for (auto& c : h) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (sp.sharp && !h.empty()) h = (sp.verb == 'X' ? "0X" : "0x") + h;
  return h;
}

// The indices follow the order of FmtArg::Value, so index 0, the monostate, falls through to
// "nil".
const char* TypeName(const FmtArg::Value& v) {
  switch (v.index()) {
    case 1: return "string";
    case 2: return "int";
    case 3: return "uint";
    case 4: return "float64";
    case 5: return "bool";
    case 6: return "error";
    case 7: return "duration";
    case 8: return "pointer";
  }
  return "nil";
}

// Each case sets the text and whether it counts as numeric, which decides whether Pad may
// zero-fill; %c and %q of an integer clear numeric so they pad with blanks.
std::string Render(const FmtArg& a, Directive sp) {
  const auto& v = a.value();
  char verb = sp.verb;
  std::string s;
  bool numeric = false;
  // Builds the mismatch text; e.g. %d of the string "x" gives %!d(string=x).
  auto bad = [&](const std::string& repr) {
    return std::string("%!") + verb + "(" + TypeName(v) + "=" + repr + ")";
  };
  switch (v.index()) {
    case 0:
      s = "<nil>";
      break;
    case 1: {
      const auto& str = std::get<1>(v);
      if (verb == 's' || verb == 'v') {
        s = str;
        if (sp.prec >= 0) {
          // Precision cuts to that many characters.
          size_t i = 0;
          // Advancing by the decoded sequence length makes precision count characters, so %.2s of
          // "héllo" keeps "hé".
          for (int k = 0; k < sp.prec && i < str.size(); ++k) i += DecodeRune(str, i).second;
          s = str.substr(0, i);
        }
      } else if (verb == 'q') {
        s = Quote(str);
      } else if (verb == 'x' || verb == 'X') {
        s = HexString(str, sp);
      } else {
        s = bad(str);
      }
      break;
    }
    case 2: {
      int64_t i = std::get<2>(v);
      numeric = true;
      if (verb == 'd' || verb == 'v' || verb == 'x' || verb == 'X') s = IntText(i, sp);
      else if (verb == 'c') { s.clear(); AppendRune(s, char32_t(i)); numeric = false; }
      else if (verb == 'q') { std::string r; AppendRune(r, char32_t(i)); s = "'" + r + "'"; numeric = false; }
      else if (verb == 'f' || verb == 'e' || verb == 'g') s = bad(std::to_string(i));
      else if (verb == 's') s = bad(std::to_string(i));
      else s = bad(std::to_string(i));
      break;
    }
    case 3: {
      uint64_t u = std::get<3>(v);
      numeric = true;
      if (verb == 'd' || verb == 'v' || verb == 'x' || verb == 'X') s = UintText(u, sp);
      else if (verb == 'c') { s.clear(); AppendRune(s, char32_t(u)); numeric = false; }
      else s = bad(std::to_string(u));
      break;
    }
    case 4: {
      double d = std::get<4>(v);
      numeric = true;
      if (verb == 'f' || verb == 'F' || verb == 'e' || verb == 'E' || verb == 'g' || verb == 'G' ||
          verb == 'v')
        s = FloatText(d, sp);
      else
        s = bad(FloatV(d));
      break;
    }
    case 5: {
      bool b = std::get<5>(v);
      if (verb == 't' || verb == 'v') s = b ? "true" : "false";
      else s = bad(b ? "true" : "false");
      break;
    }
    case 6: {
      const Error& e = std::get<6>(v);
      // An empty Error renders as <nil> under every verb, including in mismatch text.
      std::string m = e ? e.message() : "<nil>";
      if (verb == 'v' || verb == 's' || verb == 'w') s = m;
      else if (verb == 'q') s = Quote(m);
      else s = bad(m);
      break;
    }
    case 7: {
      // %d prints the raw nanosecond count and counts as numeric; the other accepted verbs use the
      // short form.
      std::string d = DurationString(std::get<7>(v).d);
      if (verb == 'v' || verb == 's') s = d;
      else if (verb == 'd') { s = std::to_string(std::get<7>(v).d.count()); numeric = true; }
      else if (verb == 'q') s = Quote(d);
      else s = bad(d);
      break;
    }
    case 8: {
      char b[32];
      // Pointers print as 0x and lowercase hex whatever the verb.
      std::snprintf(b, sizeof b, "0x%llx",
                    (unsigned long long)reinterpret_cast<uintptr_t>(std::get<8>(v)));
      s = b;
      break;
    }
  }
  // Every case is padded, including mismatch text.
  return Pad(s, sp, numeric);
}

}  // namespace

// Under one second the value is shown in one unit with up to 0, 3 or 6 fraction digits; from one
// second up it splits into hours, minutes and seconds, printing minutes whenever hours appear;
// e.g. 90 s gives 1m30s, 3600 s gives 1h0m0s and 300000000 ns gives 300ms.
std::string DurationString(std::chrono::nanoseconds dur) {
  int64_t d = dur.count();
  if (d == 0) return "0s";
  bool neg = d < 0;
  // The same v+1 negation keeps the most negative count from overflowing.
  uint64_t u = neg ? uint64_t(-(d + 1)) + 1 : uint64_t(d);
  std::string out;
  if (u < 1000000000ULL) {
    int prec;
    const char* unit;
    if (u < 1000) { prec = 0; unit = "ns"; }
    else if (u < 1000000) { prec = 3; unit = "\xC2\xB5s"; }
    else { prec = 6; unit = "ms"; }
    uint64_t whole;
    std::string frac = FracDigits(u, prec, &whole);
    out = std::to_string(whole) + frac + unit;
  } else {
    uint64_t secs;
    std::string frac = FracDigits(u, 9, &secs);
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    if (h > 0) out = std::to_string(h) + "h" + std::to_string(m) + "m";
    else if (m > 0) out = std::to_string(m) + "m";
    out += std::to_string(s) + frac + "s";
  }
  return neg ? "-" + out : out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  char b[16];
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // A one-byte result at or above 0x80 can only be an undecodable byte, because a real U+FFFD
    // takes three bytes; it is escaped alone and the scan moves on by one byte.
    if (r == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += b;
      i += 1;
      continue;
    }
    i += n;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
    } else if (r < 0x20 || r == 0x7F) {
      std::snprintf(b, sizeof b, "\\x%02x", unsigned(r));
      out += b;
    } else if (r < 0x10000) {
      std::snprintf(b, sizeof b, "\\u%04x", unsigned(r));
      out += b;
    } else {
      std::snprintf(b, sizeof b, "\\U%08x", unsigned(r));
      out += b;
    }
  }
  out += '"';
  return out;
}

namespace {

// wrapped, when given and still -1, receives the argument index of the first %w; later %w
// directives leave it unchanged.
std::string FormatImpl(std::string_view fmt, const std::vector<FmtArg>& args, int* wrapped) {
  std::string out;
  size_t argi = 0;
  for (size_t i = 0; i < fmt.size();) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    // A lone % at the end of the format emits %!(NOVERB) and ends the scan.
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Directive sp;
    // Flags may repeat in any order; a '0' here is a flag, so in %05d the width is 5.
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == '#') sp.sharp = true;
      else if (f == ' ') sp.space = true;
      else if (f == '0') sp.zero = true;
      else break;
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (fmt[i] - '0');
      ++i;
    }
    // A dot with no digits means precision 0, so %.f prints no fraction digits.
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      sp.prec = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        sp.prec = sp.prec * 10 + (fmt[i] - '0');
        ++i;
      }
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb may be a multi-byte character; only ASCII verbs are meaningful.
    sp.verb = fmt[i];
    ++i;
    // %% emits a percent sign and consumes no argument.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    // A missing argument is reported inline and the scan continues, so later directives also
    // report MISSING.
    if (argi >= args.size()) {
      out += std::string("%!") + sp.verb + "(MISSING)";
      continue;
    }
    if (sp.verb == 'w' && wrapped && *wrapped < 0) *wrapped = int(argi);
    out += Render(args[argi], sp);
    ++argi;
  }
  // Arguments no directive used are listed as type=value, each rendered with %v.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      Directive sp;
      sp.verb = 'v';
      out += std::string(TypeName(args[k].value())) + "=" + Render(args[k], sp);
    }
    out += ")";
  }
  return out;
}

}  // namespace

std::string FormatArgs(std::string_view fmt, const std::vector<FmtArg>& args) {
  return FormatImpl(fmt, args, nullptr);
}

Error ErrorfArgs(std::string_view fmt, const std::vector<FmtArg>& args) {
  int wrapped = -1;
  std::string msg = FormatImpl(fmt, args, &wrapped);
  // Only a non-empty Error sitting at the first %w becomes the cause; otherwise the result is a
  // new error with no cause, so Errorf("read: %w", err) answers is(err) true.
  if (wrapped >= 0 && args[size_t(wrapped)].value().index() == 6) {
    const Error& cause = std::get<6>(args[size_t(wrapped)].value());
    if (cause) return Error::Wrap(std::move(msg), cause);
  }
  return Error::New(std::move(msg));
}

}  // namespace fv
