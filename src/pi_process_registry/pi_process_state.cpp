/*
 * Gives the registry's inspections a run's journal identity through journal_authority.
 */
#include "pi_process_registry/pi_process_state.h"

namespace quillmar {

RegistryAuthorityInspection inspection_identity(const RunAuthority& authority) { return journal_authority(authority); }

}  // namespace quillmar
