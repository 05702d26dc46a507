// A stand-in for the application's Pi that answers "--list-models" the way
// Pi does: the models of the HOME's ~/.pi/agent/models.json and of its
// extensions, sorted by provider and model id, in Pi's padded table (or its
// "No models available." notice). Left to itself it loads the user's
// ~/.pi/agent/extensions and the working folder's .pi/extensions; with
// "--no-extensions" only the "--extension" paths. A fake extension is a JSON
// file {"provider": ..., "models": [...]}; anything else provides nothing.
//
// Every run appends {args, cwd, offline, correlation} to $HOME/pi-runs.jsonl.
// QUILLMAR_FAKE_PI_MODE changes the run: "hang" (a grandchild `sleep` keeps
// the pipes open and its pid goes to $HOME/grandchild.pid), "fail" (exit 1
// after a valid table), "restricted-fails" (exit 1 with --no-extensions),
// "stderr-flood" (4 MiB to standard error before the table).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace quillmar::testing {

inline constexpr const char* kFakePiScript = R"JS(#!/usr/bin/env node
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');

const args = process.argv.slice(2);
const home = process.env.HOME;
const agent = path.join(home, '.pi', 'agent');
const mode = process.env.QUILLMAR_FAKE_PI_MODE || '';
fs.appendFileSync(path.join(home, 'pi-runs.jsonl'), JSON.stringify({
  args, cwd: process.cwd(),
  offline: process.env.PI_OFFLINE ?? null,
  correlation: process.env.QUILLMAR_TURN_CORRELATION_V1 ?? null,
}) + '\n');

function usage(text) { console.error(text); process.exit(2); }

function formatTokenCount(count) {
  if (count >= 1_000_000) {
    const millions = count / 1_000_000;
    return millions % 1 === 0 ? `${millions}M` : `${millions.toFixed(1)}M`;
  }
  if (count >= 1_000) {
    const thousands = count / 1_000;
    return thousands % 1 === 0 ? `${thousands}K` : `${thousands.toFixed(1)}K`;
  }
  return count.toString();
}

function listModels() {
  if (args[0] !== '--list-models') usage('fake pi: only --list-models');
  if (process.env.PI_OFFLINE !== '1') usage('fake pi: PI_OFFLINE is not 1');
  let rest = args.slice(1);
  const restricted = rest[0] === '--no-extensions';
  if (restricted) rest = rest.slice(1);
  const extensions = [];
  while (rest.length > 0) {
    if (rest[0] !== '--extension' || rest.length < 2) usage('fake pi: unexpected ' + rest[0]);
    extensions.push(rest[1]);
    rest = rest.slice(2);
  }
  if (!restricted) {
    for (const dir of [path.join(agent, 'extensions'), path.join(process.cwd(), '.pi', 'extensions')]) {
      let names = [];
      try { names = fs.readdirSync(dir).sort(); } catch {}
      for (const name of names) extensions.push(path.join(dir, name));
    }
  }
  const models = [];
  const add = (provider, m) => models.push({
    provider, id: m.id, contextWindow: m.contextWindow ?? 128000, maxTokens: m.maxTokens ?? 16384,
    reasoning: !!m.reasoning, input: m.input ?? ['text'],
  });
  try {
    const config = JSON.parse(fs.readFileSync(path.join(agent, 'models.json'), 'utf8'));
    for (const [provider, def] of Object.entries(config.providers ?? {})) {
      for (const m of def.models ?? []) add(provider, m);
    }
  } catch {}
  for (const file of extensions) {
    let ext = null;
    try { ext = JSON.parse(fs.readFileSync(file, 'utf8')); } catch {}
    if (ext && ext.provider) for (const m of ext.models ?? []) add(ext.provider, m);
  }
  if (mode === 'stderr-flood') process.stderr.write('e'.repeat(4 << 20));
  if (models.length === 0) {
    console.log('No models available. Use /login to log into a provider via OAuth or API key. See:\n' +
                '  docs/providers.md\n  docs/models.md');
  } else {
    models.sort((a, b) => a.provider.localeCompare(b.provider) || a.id.localeCompare(b.id));
    const rows = models.map((m) => [m.provider, m.id, formatTokenCount(m.contextWindow),
      formatTokenCount(m.maxTokens), m.reasoning ? 'yes' : 'no', m.input.includes('image') ? 'yes' : 'no']);
    const header = ['provider', 'model', 'context', 'max-out', 'thinking', 'images'];
    const widths = header.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
    const line = (cells) => cells.map((c, i) => c.padEnd(widths[i])).join('  ');
    console.log(line(header));
    for (const row of rows) console.log(line(row));
  }
  if (mode === 'fail' || (mode === 'restricted-fails' && restricted)) process.exitCode = 1;
}

if (mode === 'hang') {
  const child = spawn('sleep', ['600'], { stdio: 'inherit' });
  fs.writeFileSync(path.join(home, 'grandchild.pid'), String(child.pid));
  setInterval(() => {}, 1000);
} else {
  listModels();
}
)JS";

// A Node.js program to run the fake with: the first "node" on PATH.
inline std::optional<std::filesystem::path> find_node() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string list = path;
  size_t start = 0;
  for (;;) {
    size_t colon = list.find(':', start);
    std::filesystem::path candidate = std::filesystem::path(list.substr(start, colon - start)) / "node";
    if (candidate.is_absolute() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) return std::nullopt;
    start = colon + 1;
  }
}

}  // namespace quillmar::testing
