/*
 * Parses command-line flags into variables the caller registers beforehand. Each registration
 * stores the flag's kind, a typed pointer erased to void*, and the target's current value as text,
 * which Usage later shows as the default. Parse walks the arguments, writes values straight
 * through those pointers, and keeps the unparsed tail in rest_; ParseOrExit turns Help and Error
 * into a process exit. Flags must be registered before parsing, and their targets must stay valid
 * through Parse.
 */
#include "cli/flags.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "base/json.h"
#include "base/log.h"

namespace fv::cli {

namespace {
std::string EncodeFloat(double d) { return json::EncodeNumber(d); }
}  // namespace

void FlagSet::String(const std::string& name, std::string* target, const std::string& help) {
  // The default is captured at registration; changing the target afterwards does not change what
  // Usage prints.
  flags_.push_back({name, help, Kind::String, target, *target});
}
void FlagSet::Int(const std::string& name, int64_t* target, const std::string& help) {
  flags_.push_back({name, help, Kind::Int, target, std::to_string(*target)});
}
void FlagSet::Bool(const std::string& name, bool* target, const std::string& help) {
  flags_.push_back({name, help, Kind::Bool, target, *target ? "true" : "false"});
}

void FlagSet::Float(const std::string& name, double* target, const std::string& help) {
  flags_.push_back({name, help, Kind::Float, target, EncodeFloat(*target)});
}

// The linear search returns the first flag registered under the name, so Parse never reaches a
// later duplicate.
FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

static bool ParseBool(const std::string& v, bool* out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    *out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    *out = false;
    return true;
  }
  return false;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string* err) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or any argument not starting with '-' ends the flags and begins rest_, e.g.
    // {"-port", "9000", "peer", "-x"} leaves rest {"peer", "-x"}.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string body = a.substr(dashes);
    // Rejects forms such as "---x" and "-=v".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      *err = "bad flag syntax: " + a;
      return Outcome::Error;
    }
    std::string name = body, value;
    bool has_value = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    Flag* f = find(name);
    if (!f) {
      // -h and -help mean Help only when no flag of that name is registered.
      if (name == "h" || name == "help") return Outcome::Help;
      *err = "flag provided but not defined: -" + name;
      return Outcome::Error;
    }
    // A bool flag never takes the next argument as its value: "-kvm false" sets kvm to true, and
    // "false" then ends the flags and goes to rest_.
    if (f->kind == Kind::Bool) {
      bool b = true;
      if (has_value && !ParseBool(value, &b)) {
        *err = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
        return Outcome::Error;
      }
      *static_cast<bool*>(f->target) = b;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        *err = "flag needs an argument: -" + name;
        return Outcome::Error;
      }
      // The taken value may start with '-', so "-port -1" sets the port to -1.
      value = args[++i];
    }
    if (f->kind == Kind::String) {
      *static_cast<std::string*>(f->target) = value;
    } else if (f->kind == Kind::Float) {
      double d = 0;
      auto r = std::from_chars(value.data(), value.data() + value.size(), d);
      // The whole value must parse; "1.5x" fails because parsing stops before the end.
      if (value.empty() || r.ec != std::errc() || r.ptr != value.data() + value.size()) {
        *err = "invalid value \"" + value + "\" for flag -" + name + ": parse error";
        return Outcome::Error;
      }
      *static_cast<double*>(f->target) = d;
    } else {
      int64_t n = 0;
      auto r = std::from_chars(value.data(), value.data() + value.size(), n);
      // Base 10 only, whole string: "+5" and "0x10" are errors, and so is a value outside int64_t.
      if (r.ec != std::errc() || r.ptr != value.data() + value.size()) {
        *err = "invalid value \"" + value + "\" for flag -" + name + ": parse error";
        return Outcome::Error;
      }
      *static_cast<int64_t*>(f->target) = n;
    }
  }
  // i is the first non-flag argument, or one past "--".
  rest_.assign(args.begin() + long(i), args.end());
  return Outcome::Ok;
}

void FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  std::string err;
  switch (Parse(args, &err)) {
    case Outcome::Help:
      std::fputs(Usage().c_str(), stderr);
      // ExitProcess does not return, so this case never falls through to the next.
      ExitProcess(0);
    case Outcome::Error:
      std::fprintf(stderr, "%s\n%s", err.c_str(), Usage().c_str());
      ExitProcess(2);
    case Outcome::Ok:
      break;
  }
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out = "Usage of " + name_ + ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::String) line += " string";
    if (f->kind == Kind::Int) line += " int";
    if (f->kind == Kind::Float) line += " float";
    line += "\n    \t" + f->help;
    // Defaults of "", "0" or false are treated as zero and not shown; e.g. an int flag "port" with
    // default 9000 ends its entry with " (default 9000)".
    bool zero = (f->kind == Kind::String && f->def.empty()) ||
                ((f->kind == Kind::Int || f->kind == Kind::Float) && f->def == "0") ||
                (f->kind == Kind::Bool && f->def == "false");
    if (!zero) line += f->kind == Kind::String ? " (default \"" + f->def + "\")" : " (default " + f->def + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace fv::cli
