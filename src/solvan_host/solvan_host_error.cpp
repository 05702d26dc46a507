/*
 * Renders a SolvanHostError as text in two forms: describe builds the sentence shown to the user,
 * diagnostic the kind's name with its data. Both visit the same variant with one lambda per kind,
 * so a kind added to the variant does not compile until both handle it. Texts that enter a
 * diagnostic go through quoted first, so a line break inside a standard-error tail cannot split
 * the record.
 */
#include "solvan_host/solvan_host_error.h"

#include <cstdio>

namespace quillmar {

namespace {

// Inherits the call operator of each lambda, so std::visit picks the one whose parameter matches
// the held kind.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lambda types cannot be written out, so they are deduced from the initializers.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test below 0x20;
    // the unsigned copy lets UTF-8 bytes through unchanged.
    unsigned char b = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (b < 0x20 || b == 0x7f) {
          char escape[12];
          std::snprintf(escape, sizeof escape, "\\u{%x}", b);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Values are inserted as given: the caller quotes texts and leaves numbers bare.
std::string fields(const char* name, std::initializer_list<std::pair<const char*, std::string>> members) {
  std::string out = std::string(name) + " {";
  bool first = true;
  for (const auto& [field, value] : members) {
    out += first ? " " : ", ";
    first = false;
    out += field;
    out += ": ";
    out += value;
  }
  out += " }";
  return out;
}

}  // namespace

std::string describe(const SolvanHostError& error) {
  using E = SolvanHostError;
  // std::visit needs the same return type from each lambda, hence the std::string around the
  // HostExited literal.
  return std::visit(
      Overloaded{
          [](const E::Unavailable& e) {
            return "The Solvan host is unavailable after " + std::to_string(e.failures) +
                   " consecutive failures. Restart Quillmar.";
          },
          [](const E::SpawnFailed& e) { return "The Solvan host could not start: " + e.text; },
          [](const E::HandshakeRefused& e) { return "The Solvan host was refused: " + e.text; },
          [](const E::TimedOut& e) {
            return "The Solvan host did not answer " + e.method + " in time; it was restarted.";
          },
          [](const E::HostExited&) { return std::string("The Solvan host stopped; it will be restarted."); },
          [](const E::Protocol& e) { return "The Solvan host broke its protocol: " + e.text; },
          [](const E::HomeNotMarked& e) { return e.text; },
          [](const E::Rejected& e) { return "Solvan refused the request (" + e.name + ": " + e.reason + ")."; },
      },
      error.kind);
}

std::string diagnostic(const SolvanHostError& error) {
  using E = SolvanHostError;
  return std::visit(
      Overloaded{
          [](const E::Unavailable& e) {
            return fields("Unavailable", {{"failures", std::to_string(e.failures)}});
          },
          [](const E::SpawnFailed& e) { return "SpawnFailed(" + quoted(e.text) + ")"; },
          [](const E::HandshakeRefused& e) { return "HandshakeRefused(" + quoted(e.text) + ")"; },
          [](const E::TimedOut& e) {
            return fields("TimedOut", {{"method", quoted(e.method)}, {"stderr_tail", quoted(e.stderr_tail)}});
          },
          [](const E::HostExited& e) {
            return fields("HostExited", {{"stderr_tail", quoted(e.stderr_tail)}});
          },
          [](const E::Protocol& e) { return "Protocol(" + quoted(e.text) + ")"; },
          [](const E::HomeNotMarked& e) { return "HomeNotMarked(" + quoted(e.text) + ")"; },
          [](const E::Rejected& e) {
            return fields("Rejected",
                          {{"name", quoted(e.name)}, {"reason", quoted(e.reason)}, {"message", quoted(e.message)}});
          },
      },
      error.kind);
}

}  // namespace quillmar
