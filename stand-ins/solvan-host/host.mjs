// The Solvan host. Started with this script as its only argument and an empty
// environment; it writes one "ready" line, then answers every line of its
// standard input with exactly one line on its standard output, in order:
//   request  {"id": ..., "method": "...", "params": {...}}
//   response {"id": ..., "ok": true, "result": ...}
//         or {"id": ..., "ok": false, "error": {"name", "reason", "message"}}
// A line whose id cannot be read is answered with id null. It ends when its
// standard input closes. It never uses the network.

// node:sqlite announces itself as experimental on standard error; that tail
// is kept for diagnostics of real failures, so the notice is dropped.
const emitWarning = process.emitWarning;
process.emitWarning = function emitUnlessSqliteNotice(warning, ...rest) {
  const type = typeof rest[0] === 'string' ? rest[0] : rest[0]?.type;
  if (type === 'ExperimentalWarning' && String(warning).includes('SQLite')) return undefined;
  return emitWarning.call(process, warning, ...rest);
};

const { Refusal, isObject } = await import('./lib/common.mjs');
const { METHODS, closeAllHomeDatabases, dispatch } = await import('./lib/methods.mjs');

const HOST_PROTOCOL = 1;
const DESKTOP_API_VERSION = 1;
// Longer request lines are answered with an error and not parsed.
const LINE_LIMIT = 16 * 1024 * 1024;

function failure(name, reason, message) {
  return { ok: false, error: { name, reason, message } };
}

function write(line) {
  process.stdout.write(`${line}\n`);
}

// `idText` is the JSON text of the request's id as it arrived, so that an
// integer id is echoed digit for digit whatever its size.
function respond(idText, outcome) {
  let body;
  try {
    body = outcome.ok
      ? `"ok":true,"result":${JSON.stringify(outcome.result ?? null)}`
      : `"ok":false,"error":${JSON.stringify(outcome.error)}`;
  } catch (error) {
    body = `"ok":false,"error":${JSON.stringify({ name: 'InternalError', reason: 'unencodable_result', message: String(error.message) })}`;
  }
  write(`{"id":${idText},${body}}`);
}

function run(method, params) {
  try {
    return { ok: true, result: dispatch(method, params) };
  } catch (error) {
    if (error instanceof Refusal) return failure(error.refusalName, error.reason, error.message);
    const busy = error?.code === 'ERR_SQLITE_ERROR' && (error.errcode & 0xff) === 5;
    return failure('InternalError', busy ? 'database_busy' : 'internal', String(error?.message ?? error));
  }
}

function handleLine(bytes) {
  const sources = new Map();
  let request;
  try {
    request = JSON.parse(bytes.toString('utf8'), function keepIdSource(key, value, context) {
      if (key === 'id' && typeof value === 'number') sources.set(this, context.source);
      return value;
    });
  } catch {
    respond('null', failure('ProtocolError', 'not_json', 'The request line could not be parsed as JSON.'));
    return;
  }
  if (!isObject(request) || !Object.hasOwn(request, 'id')) {
    respond('null', failure('ProtocolError', 'missing_id', 'The request is not an object with an id.'));
    return;
  }
  const idText = (typeof request.id === 'number' && sources.get(request)) || JSON.stringify(request.id);
  if (typeof request.method !== 'string') {
    respond(idText, failure('ProtocolError', 'missing_method', 'The request names no method.'));
  } else if (!isObject(request.params)) {
    respond(idText, failure('ProtocolError', 'params_not_object', 'The request params must be an object.'));
  } else {
    respond(idText, run(request.method, request.params));
  }
}

// Splits standard input on "\n" only (a "\r" inside a line stays in it).
let pending = [];
let pendingBytes = 0;
let overlong = false;

function take(chunk) {
  if (overlong) return;
  pendingBytes += chunk.length;
  if (pendingBytes > LINE_LIMIT) {
    overlong = true;
    pending = [];
  } else if (chunk.length > 0) {
    pending.push(chunk);
  }
}

function endLine() {
  if (overlong) {
    respond('null', failure('ProtocolError', 'line_too_long', `A request line exceeded ${LINE_LIMIT} bytes.`));
  } else {
    handleLine(Buffer.concat(pending));
  }
  pending = [];
  pendingBytes = 0;
  overlong = false;
}

process.stdout.on('error', () => {
  // The application closed our output: nobody can read an answer any more.
  closeAllHomeDatabases();
  process.exit(0);
});

write(JSON.stringify({ type: 'ready', hostProtocol: HOST_PROTOCOL, desktopApiVersion: DESKTOP_API_VERSION, methods: METHODS }));

process.stdin.on('data', (chunk) => {
  let start = 0;
  for (let newline = chunk.indexOf(0x0a); newline !== -1; newline = chunk.indexOf(0x0a, start)) {
    take(chunk.subarray(start, newline));
    endLine();
    start = newline + 1;
  }
  take(chunk.subarray(start));
});

process.stdin.on('end', () => {
  if (pendingBytes > 0 || overlong) endLine();
  closeAllHomeDatabases();
});
