// Zod as the page configures it (../shell/zod).
export { z } from '../shell/zod';
