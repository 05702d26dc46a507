// The parts of the application object that the modules work with, put
// together for one call. Command bodies, the shell's handlers and tests use
// these; nothing below the application layer sees the application object.
#pragma once

#include "desktop_conversations/catalog_recovery.h"
#include "home_setup/home_setup.h"
#include "invocation_admission/busy.h"
#include "journey_provisioning/thread_lifecycle.h"
#include "main/app.h"
#include "main/app_config.h"
#include "openrouter_key/key_state.h"
#include "openrouter_key/key_store.h"
#include "pi_compaction/journey_compaction.h"
#include "pi_invocation/turn_start.h"
#include "solvan_host_bridge/solvan_host_bridge.h"
#include "solvan_learning/solvan_learning.h"
#include "turn_journal/turn_journal_store.h"

namespace quillmar {

// Where this build keeps the OpenRouter key.
inline openrouter_key::KeyPlace key_place(App& app) { return {app.homes().app_data, application_context().identifier}; }

// Where the key checks of this call go.
inline openrouter_key::KeyEndpoint key_endpoint(App& app) {
  OutsideEndpoints endpoints = app.endpoints();
  openrouter_key::KeyEndpoint endpoint;
  endpoint.url = endpoints.openrouter_key;
  endpoint.trust.ca_file = endpoints.ca_file;
  return endpoint;
}

// Where the voice commands of this call fetch the manifest, and the trust for
// every download.
struct VoiceEndpoint {
  std::string manifest_url;
  HttpsTrust trust;
};
inline VoiceEndpoint voice_endpoint(App& app) {
  OutsideEndpoints endpoints = app.endpoints();
  return {endpoints.voice_manifest, HttpsTrust{endpoints.ca_file}};
}

inline solvan_host_bridge::HostAccess host_access(App& app, BoundHome& home) {
  return {app.states().solvan_host, home};
}

inline TurnJournals turn_journals(App& app, BoundHome& home) {
  return {app.states().journey_projection_persistence, home};
}

inline bool desktop_is_busy(App& app) {
  ManagedStates& states = app.states();
  return desktop_is_busy(states.pi_process, states.compaction, states.journey_provisioning);
}

inline HomeSetup home_setup(App& app) {
  return {app.states().solvan_host, app.homes(), application_context().identifier,
          [&app] { return desktop_is_busy(app); }};
}

inline solvan_learning::LearningContext learning_context(App& app) {
  return {app.states().solvan_learning, app.states().solvan_host, app.homes(), key_place(app)};
}

inline TurnStart turn_start(App& app, BoundHome& home) {
  ManagedStates& states = app.states();
  return {states.pi_process,
          states.compaction,
          states.solvan_append_outbox,
          states.journey_projection_persistence,
          states.solvan_host,
          home,
          key_place(app),
          app.events()};
}

inline CompactionContext compaction_context(App& app, BoundHome& home) {
  ManagedStates& states = app.states();
  return {states.pi_process, states.compaction, states.solvan_host, home, app.blocking_pool()};
}

inline LifecycleContext lifecycle_context(App& app, BoundHome& home) {
  return {home, app.states().solvan_host, app.events(), app.blocking_pool()};
}

inline DesktopLifecycleContext desktop_lifecycle_context(App& app, BoundHome& home) {
  return {app.states().journey_projection_persistence, host_access(app, home), app.blocking_pool()};
}

}  // namespace quillmar
