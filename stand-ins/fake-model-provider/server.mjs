// A scripted OpenAI-compatible model provider on 127.0.0.1 for tests that run
// the real Pi ("api": "openai-completions" in ~/.pi/agent/models.json).
//
//   node server.mjs --script <replies.json> --requests <requests.jsonl>
//
// The first line on standard output is {"port":<n>}; the server then serves
// until it is killed or its standard input ends.
//
// POST <any prefix>/chat/completions answers with Server-Sent Events when the
// body asks for "stream": true, and with one JSON completion otherwise. The
// reply is the first entry of "replies" in the script file (read again for
// every request, so a test may rewrite it between requests) whose conditions
// all hold for the request's last message:
//
//   {"when": "<text the last message contains>",   optional
//    "role": "user" | "tool" | "assistant" | ...,  optional
//    "text": "<the answer>",                       split into a few deltas
//    "delayMs": <wait before the first chunk>,     optional, default 0
//    "gapMs": <wait between the deltas>,           optional, default 0
//    "holdUntil": "<path>",  optional: no chunk before this file exists
//    "stallAfter": <n>,      optional: only the first n deltas, then the
//                            stream stays open without another chunk
//    "toolCall": {"name": "...", "arguments": {...}},  optional, after the text
//    "status": <HTTP error status>, "error": "<message>",  optional: fail instead
//    "usage": {"prompt_tokens": n, "completion_tokens": n}}  optional
//
// Without a matching entry the answer is the text "no scripted reply".
// Every request is appended to the requests file as one compact JSON line
// {"path", "body"} before its answer starts; a body that is not JSON is kept
// as text.
import fs from 'node:fs';
import http from 'node:http';

function parseArgs(argv) {
  const values = {};
  for (let i = 0; i < argv.length; i += 2) {
    const flag = argv[i];
    if (flag !== '--script' && flag !== '--requests') throw new Error(`unknown argument ${flag}`);
    if (i + 1 >= argv.length) throw new Error(`${flag} needs a value`);
    values[flag.slice(2)] = argv[i + 1];
  }
  if (!values.script || !values.requests) throw new Error('usage: server.mjs --script <file> --requests <file>');
  return values;
}

const args = parseArgs(process.argv.slice(2));

function loadReplies() {
  try {
    const script = JSON.parse(fs.readFileSync(args.script, 'utf8'));
    return Array.isArray(script.replies) ? script.replies : [];
  } catch (error) {
    process.stderr.write(`fake provider: cannot read ${args.script}: ${error.message}\n`);
    return [];
  }
}

function contentText(content) {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) {
    return content.map((part) => (typeof part?.text === 'string' ? part.text : '')).join('');
  }
  return '';
}

function chooseReply(body) {
  const messages = Array.isArray(body?.messages) ? body.messages : [];
  const last = messages.length ? messages[messages.length - 1] : {};
  const text = contentText(last?.content);
  for (const reply of loadReplies()) {
    if (typeof reply.when === 'string' && !text.includes(reply.when)) continue;
    if (typeof reply.role === 'string' && last?.role !== reply.role) continue;
    return reply;
  }
  return { text: 'no scripted reply' };
}

// Up to three deltas, cut at blanks, that join back to `text`.
function pieces(text) {
  if (text.length === 0) return [];
  const words = text.split(/(?<= )/);
  const size = Math.max(1, Math.ceil(words.length / 3));
  const out = [];
  for (let i = 0; i < words.length; i += size) out.push(words.slice(i, i + size).join(''));
  return out;
}

let served = 0;

function usageOf(reply, body) {
  const prompt = reply.usage?.prompt_tokens ?? Math.ceil(JSON.stringify(body?.messages ?? []).length / 4);
  const completion = reply.usage?.completion_tokens ?? Math.ceil((reply.text ?? '').length / 4) + 1;
  return { prompt_tokens: prompt, completion_tokens: completion, total_tokens: prompt + completion };
}

function answer(res, body, reply) {
  served += 1;
  const id = `chatcmpl-fake-${served}`;
  const model = typeof body?.model === 'string' ? body.model : 'fake-model';
  const created = Math.floor(Date.now() / 1000);
  const text = typeof reply.text === 'string' ? reply.text : '';
  const tool = reply.toolCall && typeof reply.toolCall.name === 'string' ? reply.toolCall : null;
  const toolCall = tool && {
    index: 0,
    id: `call_fake_${served}`,
    type: 'function',
    function: { name: tool.name, arguments: JSON.stringify(tool.arguments ?? {}) },
  };
  const finish = tool ? 'tool_calls' : 'stop';
  const usage = usageOf(reply, body);

  if (typeof reply.status === 'number') {
    res.writeHead(reply.status, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ error: { message: reply.error ?? 'fake provider error', type: 'fake_error' } }));
    return;
  }
  if (body?.stream !== true) {
    const message = { role: 'assistant', content: text };
    if (toolCall) message.tool_calls = [{ id: toolCall.id, type: 'function', function: toolCall.function }];
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({
      id, object: 'chat.completion', created, model,
      choices: [{ index: 0, message, finish_reason: finish }],
      usage,
    }));
    return;
  }

  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', connection: 'keep-alive' });
  const send = (choices, extra = {}) =>
    res.write(`data: ${JSON.stringify({ id, object: 'chat.completion.chunk', created, model, choices, ...extra })}\n\n`);
  send([{ index: 0, delta: { role: 'assistant', content: '' }, finish_reason: null }]);
  if (Number.isInteger(reply.stallAfter)) {
    for (const piece of pieces(text).slice(0, reply.stallAfter)) send([{ index: 0, delta: { content: piece }, finish_reason: null }]);
    return;
  }
  const finishStream = () => {
    if (toolCall) send([{ index: 0, delta: { tool_calls: [toolCall] }, finish_reason: null }]);
    send([{ index: 0, delta: {}, finish_reason: finish }]);
    if (body?.stream_options?.include_usage) send([], { usage });
    res.end('data: [DONE]\n\n');
  };
  const gap = Number.isFinite(reply.gapMs) ? reply.gapMs : 0;
  if (gap <= 0) {
    for (const piece of pieces(text)) send([{ index: 0, delta: { content: piece }, finish_reason: null }]);
    finishStream();
    return;
  }
  // The deltas apart in time; the last one is followed at once by the end.
  const rest = pieces(text);
  let timer;
  const next = () => {
    send([{ index: 0, delta: { content: rest.shift() }, finish_reason: null }]);
    if (rest.length === 0) finishStream();
    else timer = setTimeout(next, gap);
  };
  res.on('close', () => clearTimeout(timer));
  if (rest.length === 0) finishStream();
  else next();
}

function record(path, raw) {
  let body;
  try {
    body = JSON.parse(raw);
  } catch {
    body = raw;
  }
  fs.appendFileSync(args.requests, `${JSON.stringify({ path, body })}\n`);
  return body;
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    const body = record(req.url, Buffer.concat(chunks).toString('utf8'));
    if (req.method !== 'POST' || !req.url.endsWith('/chat/completions')) {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: { message: `no route ${req.method} ${req.url}` } }));
      return;
    }
    const reply = chooseReply(body);
    const delay = Number.isFinite(reply.delayMs) ? reply.delayMs : 0;
    const held = typeof reply.holdUntil === 'string' ? reply.holdUntil : null;
    if (delay <= 0 && !held) {
      answer(res, body, reply);
      return;
    }
    // An aborted request (Pi cancelled the turn) is not answered late.
    let timer;
    const wait = () => {
      if (held && !fs.existsSync(held)) timer = setTimeout(wait, 50);
      else answer(res, body, reply);
    };
    timer = setTimeout(wait, delay);
    res.on('close', () => clearTimeout(timer));
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${JSON.stringify({ port: server.address().port })}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
