// What the conversation view and its rows are given: the person, the
// earlier-history control, the live run's activity and what their texts
// need to resolve local references and mark search matches.
import type { LocalReferenceHandler } from '../text/MessageText';
import type { ActivityView } from './ActivityList';

// The live run's activity, shown under its assistant message.
export interface LiveActivity {
  messageId: string;
  activity: ActivityView;
  modelLabel?: string;
}

export interface RowRefs {
  basePath?: string;
  onLocalReference?: LocalReferenceHandler;
  search?: string;
}

export interface ViewPerson {
  name: string;
  initial?: string;
}

export interface EarlierHistory {
  omitted: number;
  loading: boolean;
  error: boolean;
  load(): void;
}
