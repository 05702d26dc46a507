// The catalogue of host methods. A home-bound method runs on the database of
// the home its `dbPath` names; the others read their own params.
import { refuse } from './common.mjs';
import { deliverSolvanContext, forgetSolvanContext } from './context.mjs';
import {
  appendConversationMessages,
  ensureConversation,
  inspectConversation,
  listJourneyConversations,
  rebindConversationJourney,
  renameConversation,
} from './conversations.mjs';
import {
  adoptHome,
  closeAllHomeDatabases,
  createMarkedHome,
  homeDatabase,
  inspectHomeForAdoption,
  inspectMigrationState,
  migrateHome,
} from './homes.mjs';
import { addJourney, deleteJourney, moveJourney, readJourneyTree, setJourneyProjectPath, updateJourney } from './journeys.mjs';
import { learnFromConversations } from './learning.mjs';

const homeBound = (run) => (params) => run(homeDatabase(params), params);

const CATALOGUE = new Map([
  ['readJourneyTree', homeBound(readJourneyTree)],
  ['addJourney', homeBound(addJourney)],
  ['updateJourney', homeBound(updateJourney)],
  ['deleteJourney', homeBound(deleteJourney)],
  ['moveJourney', homeBound(moveJourney)],
  ['setJourneyProjectPath', homeBound(setJourneyProjectPath)],
  ['ensureConversation', homeBound(ensureConversation)],
  ['listJourneyConversations', homeBound(listJourneyConversations)],
  ['inspectConversation', homeBound(inspectConversation)],
  ['renameConversation', homeBound(renameConversation)],
  ['rebindConversationJourney', homeBound(rebindConversationJourney)],
  ['appendConversationMessages', homeBound(appendConversationMessages)],
  ['deliverSolvanContext', homeBound(deliverSolvanContext)],
  ['forgetSolvanContext', homeBound(forgetSolvanContext)],
  ['learnFromConversations', homeBound(learnFromConversations)],
  // These judge the database themselves: it need not be current (or exist).
  ['inspectMigrationState', inspectMigrationState],
  ['migrateHome', migrateHome],
  ['createMarkedHome', createMarkedHome],
  ['adoptHome', adoptHome],
  ['inspectHomeForAdoption', inspectHomeForAdoption],
]);

export const METHODS = [...CATALOGUE.keys()];

// The result of `method`, or a thrown Refusal.
export function dispatch(method, params) {
  const run = CATALOGUE.get(method);
  if (!run) refuse('UnknownMethodError', 'unknown_method', `The Solvan host has no method ${JSON.stringify(method)}.`);
  return run(params);
}

export { closeAllHomeDatabases };
