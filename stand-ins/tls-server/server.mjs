// A scripted HTTPS server on 127.0.0.1 for tests of the core's outside
// requests (the OpenRouter key check, the voice manifest and downloads).
//
//   node server.mjs --cert <pem> --key <pem> --routes <routes.json> --requests <requests.jsonl>
//
// The first line on standard output is {"port":<n>}; the server then serves
// until it is killed or its standard input ends.
//
// The routes file is read again for every request, so a test may rewrite it
// between requests: {"routes": {"<path>": <answer>, ...}}. A path without a
// route answers 404. An answer:
//
//   {"status": 200,                   default 200
//    "headers": {"Name": "value"},    extra response headers (a Location, ...)
//    "body": "text" | "bodyFile": "<path>" | "bodyBytes": <n of "x">,
//    "chunked": true,                 no Content-Length (chunked transfer)
//    "contentLength": <n>,            a Content-Length of the test's choice
//    "pieces": <n>, "pieceDelayMs": <ms>,  the body in n writes, ms apart
//    "endless": true,                 keeps sending "x" until the client leaves
//    "stallAfterHeaders": true,       sends the headers, then nothing
//    "hang": true,                    reads the request, never answers
//    "delayMs": <ms>}                 waits before answering
//
// Every request is appended to the requests file as one compact JSON line
// {"method","path","authorization","bodyBytes"} before its answer starts (the
// Authorization header's bytes read as UTF-8).
import fs from 'node:fs';
import https from 'node:https';

function parseArgs(argv) {
  const values = {};
  for (let i = 0; i < argv.length; i += 2) {
    const flag = argv[i];
    if (!['--cert', '--key', '--routes', '--requests'].includes(flag)) throw new Error(`unknown argument ${flag}`);
    if (i + 1 >= argv.length) throw new Error(`${flag} needs a value`);
    values[flag.slice(2)] = argv[i + 1];
  }
  for (const need of ['cert', 'key', 'routes', 'requests']) {
    if (!values[need]) throw new Error('usage: server.mjs --cert <pem> --key <pem> --routes <file> --requests <file>');
  }
  return values;
}

const args = parseArgs(process.argv.slice(2));

function routeFor(path) {
  try {
    const routes = JSON.parse(fs.readFileSync(args.routes, 'utf8')).routes ?? {};
    return Object.hasOwn(routes, path) ? routes[path] : null;
  } catch (error) {
    process.stderr.write(`tls server: cannot read ${args.routes}: ${error.message}\n`);
    return null;
  }
}

function bodyOf(answer) {
  if (typeof answer.body === 'string') return Buffer.from(answer.body, 'utf8');
  if (typeof answer.bodyFile === 'string') return fs.readFileSync(answer.bodyFile);
  if (Number.isInteger(answer.bodyBytes)) return Buffer.alloc(answer.bodyBytes, 'x');
  return Buffer.alloc(0);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function writeOut(res, chunk) {
  if (!res.write(chunk)) await new Promise((resolve) => res.once('drain', resolve));
}

async function answer(req, res, answer) {
  if (answer.delayMs) await sleep(answer.delayMs);
  if (answer.hang) return;
  const headers = { ...(answer.headers ?? {}) };
  const body = bodyOf(answer);
  if (Number.isInteger(answer.contentLength)) headers['Content-Length'] = String(answer.contentLength);
  else if (!answer.chunked && !answer.endless) headers['Content-Length'] = String(body.length);
  res.writeHead(answer.status ?? 200, headers);
  if (answer.stallAfterHeaders) {
    res.flushHeaders();
    return;
  }
  let closed = false;
  res.on('close', () => {
    closed = true;
  });
  if (answer.endless) {
    const block = Buffer.alloc(64 * 1024, 'x');
    while (!closed) await writeOut(res, block);
    return;
  }
  const pieces = Math.max(1, answer.pieces ?? 1);
  const size = Math.ceil(body.length / pieces);
  for (let at = 0; at < body.length && !closed; at += size) {
    await writeOut(res, body.subarray(at, at + size));
    if (answer.pieceDelayMs && at + size < body.length) await sleep(answer.pieceDelayMs);
  }
  if (!closed) res.end();
}

const server = https.createServer(
  { cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) },
  (req, res) => {
    let bodyBytes = 0;
    req.on('data', (chunk) => {
      bodyBytes += chunk.length;
    });
    req.on('end', () => {
      const path = req.url.split('?')[0];
      const given = req.headers.authorization;
      const authorization = given === undefined ? null : Buffer.from(given, 'latin1').toString('utf8');
      const line = { method: req.method, path, authorization, bodyBytes };
      fs.appendFileSync(args.requests, `${JSON.stringify(line)}\n`);
      const route = routeFor(path);
      answer(req, res, route ?? { status: 404, body: 'not found' }).catch(() => res.destroy());
    });
  },
);
server.on('clientError', (_error, socket) => socket.destroy());
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${JSON.stringify({ port: server.address().port })}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
