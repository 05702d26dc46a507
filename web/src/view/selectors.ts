// An attribute selector's value that matches the given id exactly, whatever
// the id holds: quotes and backslashes escaped, a line break as its code.
export const quoted = (text: string) => `"${text.replace(/["\\]/gu, '\\$&').replace(/\n/gu, '\\a ')}"`;
