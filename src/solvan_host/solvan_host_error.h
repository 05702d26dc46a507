// The failures of a Solvan host call, their user sentences and their
// diagnostic rendering, and the outcome type of a call.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "support/json.h"

namespace quillmar {

struct SolvanHostError {
  struct Unavailable {
    uint32_t failures = 0;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  struct SpawnFailed {
    std::string text;
    friend bool operator==(const SpawnFailed&, const SpawnFailed&) = default;
  };
  struct HandshakeRefused {
    std::string text;
    friend bool operator==(const HandshakeRefused&, const HandshakeRefused&) = default;
  };
  struct TimedOut {
    std::string method;
    std::string stderr_tail;
    friend bool operator==(const TimedOut&, const TimedOut&) = default;
  };
  struct HostExited {
    std::string stderr_tail;
    friend bool operator==(const HostExited&, const HostExited&) = default;
  };
  struct Protocol {
    std::string text;
    friend bool operator==(const Protocol&, const Protocol&) = default;
  };
  struct HomeNotMarked {
    std::string text;
    friend bool operator==(const HomeNotMarked&, const HomeNotMarked&) = default;
  };
  struct Rejected {
    std::string name;
    std::string reason;
    std::string message;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };

  using Kind =
      std::variant<Unavailable, SpawnFailed, HandshakeRefused, TimedOut, HostExited, Protocol, HomeNotMarked, Rejected>;
  Kind kind;

  template <typename K>
  const K* as() const {
    return std::get_if<K>(&kind);
  }
  friend bool operator==(const SolvanHostError&, const SolvanHostError&) = default;
};

// One user sentence per kind. Standard-error tails and a rejection's message
// appear in no sentence.
std::string describe(const SolvanHostError& error);

// The kind's name with its data, for logs and delivery records:
// `SpawnFailed("text")`, `Unavailable { failures: 3 }`,
// `Rejected { name: "a", reason: "b", message: "c" }`. Texts are quoted with
// '"', '\\' and control characters escaped by a backslash.
std::string diagnostic(const SolvanHostError& error);

// The outcome of one host call: the response's result, or one failure.
class [[nodiscard]] HostResult {
 public:
  HostResult(ordered_json value) : v_(std::in_place_index<0>, std::move(value)) {}
  HostResult(SolvanHostError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  ordered_json& value() & { return std::get<0>(v_); }
  const ordered_json& value() const& { return std::get<0>(v_); }
  ordered_json&& value() && { return std::get<0>(std::move(v_)); }
  const SolvanHostError& error() const { return std::get<1>(v_); }

 private:
  std::variant<ordered_json, SolvanHostError> v_;
};

}  // namespace quillmar
