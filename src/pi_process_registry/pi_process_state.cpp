#include "pi_process_registry/pi_process_state.h"

namespace quillmar {

RegistryAuthorityInspection inspection_identity(const RunAuthority& authority) { return journal_authority(authority); }

PiProcessState::PiProcessState() : registry_(std::make_unique<PiProcessTable>()) {}
PiProcessState::~PiProcessState() = default;

}  // namespace quillmar
