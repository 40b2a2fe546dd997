// A small command-line flag set: "-name value", "--name=value", a bool flag alone is true,
// parsing stops at the first argument that is not a flag (the rest is left over), "-h" asks for
// the listing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fv::cli {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(const std::string& name, std::string* target, const std::string& help);
  void Int(const std::string& name, int64_t* target, const std::string& help);
  void Bool(const std::string& name, bool* target, const std::string& help);
  void Float(const std::string& name, double* target, const std::string& help);

  enum class Outcome { Ok, Help, Error };
  // Parses args; on Error, *err holds the message ("flag provided but not defined: -x").
  Outcome Parse(const std::vector<std::string>& args, std::string* err);
  // Parses args; "-h" prints the listing and ends the process with status 0, a bad flag prints
  // the message and the listing and ends it with status 2.
  void ParseOrExit(const std::vector<std::string>& args);
  const std::vector<std::string>& rest() const { return rest_; }

  // "Usage of run:" followed by one entry per flag in name order, each with its help text.
  std::string Usage() const;

 private:
  enum class Kind { String, Int, Bool, Float };
  struct Flag {
    std::string name, help;
    Kind kind;
    void* target;
    std::string def;
  };
  Flag* find(const std::string& name);

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace fv::cli
