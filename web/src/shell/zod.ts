// Zod, configured before any schema is made: under `script-src 'self'` its
// probe for `new Function` is a reported CSP violation, and a schema made
// before `jitless` is set runs that probe. Every module takes zod from here.
import { z } from 'zod';

z.config({ jitless: true });

export { z };
