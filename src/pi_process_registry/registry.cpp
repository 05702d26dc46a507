/*
 * Turns the registry's states, refusals and inspections into text and JSON for reporting. The two
 * to_ordered_json overloads build on each other: the one for the whole inspection writes the
 * limits and the count, then converts each entry, which in turn spells its states through the
 * to_string overloads. Nothing here reads the live table; the input is an inspection already
 * copied out of it, so these functions touch no state that the registry mutex guards.
 */
#include "pi_process_registry/registry.h"

namespace quillmar {

std::string_view to_string(TerminalState state) {
  switch (state) {
    case TerminalState::Open:
      return "open";
    case TerminalState::Completed:
      return "completed";
    case TerminalState::Cancelled:
      return "cancelled";
    case TerminalState::SpawnFailed:
      return "spawn_failed";
    case TerminalState::ProcessDied:
      return "process_died";
  }
  // Each enumerator returns inside the switch, so this is reached only by a value outside the
  // enumeration. Without a default label, compilers can warn when a new enumerator has no case.
  return "open";
}

std::string_view to_string(LeasePhase phase) {
  switch (phase) {
    case LeasePhase::Reserved:
      return "reserved";
    case LeasePhase::Running:
      return "running";
    case LeasePhase::Finalizing:
      return "finalizing";
  }
  return "reserved";
}

std::string_view to_string(ProcessCapacityState state) {
  switch (state) {
    case ProcessCapacityState::Reserved:
      return "reserved";
    case ProcessCapacityState::Running:
      return "running";
    case ProcessCapacityState::Released:
      return "released";
  }
  return "reserved";
}

std::string_view to_string(ChildLiveness liveness) {
  switch (liveness) {
    case ChildLiveness::Running:
      return "running";
    case ChildLiveness::Exited:
      return "exited";
    case ChildLiveness::Absent:
      return "absent";
    case ChildLiveness::Unknown:
      return "unknown";
  }
  // An out-of-range value falls back to the reading that claims nothing about the child.
  return "unknown";
}

std::string target_error_message(TargetRefusal reason) {
  switch (reason) {
    case TargetRefusal::Missing:
      return "The targeted Pi invocation does not exist.";
    case TargetRefusal::Replaced:
      return "The targeted Pi invocation was replaced by another run.";
    case TargetRefusal::NotRunning:
      return "The targeted Pi invocation is not running.";
    case TargetRefusal::NotReadyForLeaseCleanup:
      return "The targeted Pi invocation is not ready for lease cleanup.";
  }
  return "The targeted Pi invocation does not exist.";
}

std::string reservation_refusal_message(ReservationRefusal refusal) {
  switch (refusal) {
    case ReservationRefusal::WorkspaceOccupied:
      return "This conversation already has an active or finalizing Pi invocation.";
    case ReservationRefusal::JourneyShareExhausted:
      return "This Journey is already running as much work as it can at once.";
    case ReservationRefusal::CapacityExhausted:
      return "The global Pi process capacity is occupied.";
  }
  return "The global Pi process capacity is occupied.";
}

// Keys are written in the order they are assigned here, since ordered_json keeps insertion order;
// reordering these lines changes the written text.
ordered_json to_ordered_json(const PiInvocationLeaseInspection& entry) {
  ordered_json out = ordered_json::object();
  out["authority"] = turn_journal_authority_json(entry.authority);
  out["leasePhase"] = to_string(entry.lease_phase);
  out["processCapacityState"] = to_string(entry.process_capacity_state);
  out["cancellationState"] = entry.cancellation_requested ? "requested" : "none";
  out["terminalState"] = to_string(entry.terminal_state);
  out["childLiveness"] = to_string(entry.child_liveness);
  return out;
}

ordered_json to_ordered_json(const PiInvocationRegistryInspection& inspection) {
  ordered_json out = ordered_json::object();
  out["schemaVersion"] = kPiRegistryInspectionVersion;
  out["limit"] = kPiProcessCapacity;
  out["journeyWorkspaceShare"] = kPiJourneyWorkspaceShare;
  // Counts live runs, not entries: with two running and one terminalized entry this is 2 while the
  // array holds three.
  out["processCapacityInUse"] = inspection.process_capacity_in_use;
  ordered_json entries = ordered_json::array();
  for (const auto& e : inspection.entries) entries.push_back(to_ordered_json(e));
  out["entries"] = std::move(entries);
  return out;
}

}  // namespace quillmar
