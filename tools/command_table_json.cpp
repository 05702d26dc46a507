// Prints the command table as JSON on standard output: per row the name, the
// mode, the arguments (key, type, optional) and the shape of the answer.
// scripts/write-commands turns it into the page's typed client.
#include <iostream>

#include <nlohmann/json.hpp>

#include "main/command_table.h"

namespace {

const char* type_name(quillmar::ArgType type) {
  using quillmar::ArgType;
  switch (type) {
    case ArgType::String: return "String";
    case ArgType::Integer: return "Integer";
    case ArgType::SmallInteger: return "SmallInteger";
    case ArgType::Boolean: return "Boolean";
    case ArgType::Strings: return "Strings";
    case ArgType::Bytes: return "Bytes";
    case ArgType::Any: return "Any";
    case ArgType::RunAuthority: return "RunAuthority";
    case ArgType::TurnJournalAuthority: return "TurnJournalAuthority";
    case ArgType::TurnTransitionRequest: return "TurnTransitionRequest";
    case ArgType::ProviderConfig: return "ProviderConfig";
    case ArgType::SteeringRequest: return "SteeringRequest";
    case ArgType::SegmentProjections: return "SegmentProjections";
  }
  return "Any";
}

}  // namespace

int main() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const quillmar::CommandSpec& row : quillmar::command_table()) {
    if (row.result.empty()) {
      std::cerr << "command " << row.name << " names no result shape (tools/command-results)\n";
      return 1;
    }
    nlohmann::ordered_json args = nlohmann::ordered_json::array();
    for (const quillmar::ArgSpec& arg : row.args) {
      args.push_back({{"key", arg.key}, {"type", type_name(arg.type)}, {"optional", arg.optional}});
    }
    out.push_back({{"name", row.name},
                   {"mode", row.mode == quillmar::Mode::Sync ? "sync" : "async"},
                   {"args", args},
                   {"result", row.result}});
  }
  std::cout << out.dump(1) << "\n";
  return 0;
}
