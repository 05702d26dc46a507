// A fake Anthropic Messages API on 127.0.0.1 for tests that run the real
// Claude Code ("ANTHROPIC_BASE_URL" in the test HOME's ~/.claude/settings.json).
//
//   node server.mjs --log <requests.jsonl> [--text <marker>]
//
// The first line on standard output is {"port":<n>}; the server then serves
// until it is killed or its standard input ends.
//
// POST <any prefix>/v1/messages answers with the marker text (default
// "FAKE-ANTHROPIC-OK"): as Server-Sent Events (message_start,
// content_block_start, content_block_delta with a text_delta,
// content_block_stop, message_delta, message_stop) when the body asks for
// "stream": true, as one JSON message otherwise. Messages of any role are
// accepted (Claude Code sends a "system" message after the user's).
// Every request, whatever its path, is appended to the log as one compact
// JSON line {"kind": "request"|"unexpected", "method", "url", "body"}
// before it is answered; credentials are never logged. Set as a program's
// HTTPS_PROXY, the server also logs every tunnel it is asked for as
// "unexpected" and refuses it, so traffic meant for any other host shows.
import fs from 'node:fs';
import http from 'node:http';

function parseArgs(argv) {
  const values = { text: 'FAKE-ANTHROPIC-OK' };
  for (let i = 0; i < argv.length; i += 2) {
    const flag = argv[i];
    if (flag !== '--log' && flag !== '--text') throw new Error(`unknown argument ${flag}`);
    if (i + 1 >= argv.length) throw new Error(`${flag} needs a value`);
    values[flag.slice(2)] = argv[i + 1];
  }
  if (!values.log) throw new Error('usage: server.mjs --log <file> [--text <marker>]');
  return values;
}

const args = parseArgs(process.argv.slice(2));
let sequence = 0;

function log(entry) {
  fs.appendFileSync(args.log, `${JSON.stringify(entry)}\n`);
}

function sse(response, event, data) {
  response.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
}

const usage = { input_tokens: 12, output_tokens: 5, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 };

function answer(response, body) {
  const id = `msg_fake_${(sequence += 1)}`;
  const model = typeof body?.model === 'string' ? body.model : 'claude-fake';
  const headers = { 'request-id': `req_fake_${sequence}` };
  if (body?.stream) {
    response.writeHead(200, { ...headers, 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    sse(response, 'message_start', {
      type: 'message_start',
      message: {
        id, type: 'message', role: 'assistant', model, content: [],
        stop_reason: null, stop_sequence: null, usage: { ...usage, output_tokens: 1 },
      },
    });
    sse(response, 'content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } });
    sse(response, 'content_block_delta', {
      type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: args.text },
    });
    sse(response, 'content_block_stop', { type: 'content_block_stop', index: 0 });
    sse(response, 'message_delta', {
      type: 'message_delta', delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: 5 },
    });
    sse(response, 'message_stop', { type: 'message_stop' });
    response.end();
    return;
  }
  response.writeHead(200, { ...headers, 'content-type': 'application/json' });
  response.end(JSON.stringify({
    id, type: 'message', role: 'assistant', model, content: [{ type: 'text', text: args.text }],
    stop_reason: 'end_turn', stop_sequence: null, usage,
  }));
}

const server = http.createServer((request, response) => {
  request.socket.on('error', () => {});
  const chunks = [];
  request.on('data', (chunk) => chunks.push(chunk));
  request.on('end', () => {
    const raw = Buffer.concat(chunks).toString('utf8');
    let body = null;
    try {
      body = raw ? JSON.parse(raw) : null;
    } catch {
      body = { unparsed: raw.slice(0, 4000) };
    }
    const path = (request.url ?? '').split('?')[0];
    const messages = request.method === 'POST' && path.endsWith('/v1/messages');
    log({ kind: messages ? 'request' : 'unexpected', method: request.method, url: request.url, body });
    if (messages) {
      answer(response, body);
      return;
    }
    response.writeHead(404, { 'content-type': 'application/json' });
    response.end(JSON.stringify({ type: 'error', error: { type: 'not_found_error', message: `no route ${path}` } }));
  });
});

server.on('connect', (request, socket) => {
  log({ kind: 'unexpected', method: request.method, url: request.url, body: null });
  socket.on('error', () => {});
  socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${JSON.stringify({ port: server.address().port })}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
