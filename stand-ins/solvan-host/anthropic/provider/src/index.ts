// The Claude Code provider for Pi: registers Claude models under the provider
// "claude-code" and answers each request by running the Claude Code of this
// install in print mode, with the conversation as its prompt and Claude Code's
// own tools off, streaming its text back to Pi as the model's answer.
//
// Claude Code uses the user's own Claude sign-in (its ~/.claude folder under
// the HOME Pi runs with); this provider never reads or stores a credential.
// The executable is the platform package's native "claude" of the install
// folder this file lies in (<install>/provider/src/index.ts).
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";
import {
	type Api,
	type AssistantMessage,
	type AssistantMessageEventStream,
	collapseSystemMessages,
	createAssistantMessageEventStream,
	getCurrentSystemPrompt,
	type Message,
	type Model,
	type SimpleStreamOptions,
	type TranscriptContext,
} from "@earendil-works/pi-ai";
import type { ExtensionAPI } from "@earendil-works/pi-coding-agent";

export const PROVIDER = "claude-code";
const API = "claude-code-print";

const CLAUDE = fileURLToPath(new URL("../../node_modules/@anthropic-ai/claude-code-linux-x64/claude", import.meta.url));

// What Claude Code tells on standard error is kept to this much for the error
// message of a run that gave no result.
const STDERR_TAIL = 2000;

// Claude Code's model aliases always name its current model of each family.
const MODELS = [
	{ id: "opus", name: "Claude Opus (Claude Code)" },
	{ id: "sonnet", name: "Claude Sonnet (Claude Code)" },
	{ id: "haiku", name: "Claude Haiku (Claude Code)" },
].map((model) => ({
	...model,
	reasoning: false,
	input: ["text"] as ("text" | "image")[],
	cost: { input: 0, output: 0, cacheRead: 0, cacheWrite: 0 },
	contextWindow: 200000,
	maxTokens: 32000,
}));

function textOf(content: Message["content"]): string {
	if (typeof content === "string") return content;
	return content
		.map((block: any) => {
			if (block.type === "text") return block.text;
			if (block.type === "image") return "[an image]";
			if (block.type === "thinking") return "";
			if (block.type === "toolCall") return `[called the tool ${block.name} with ${JSON.stringify(block.arguments)}]`;
			return "";
		})
		.filter((text: string) => text !== "")
		.join("\n");
}

// The prompt Claude Code gets: the one user message as it is, or the whole
// conversation as a transcript that ends with the message to answer.
export function promptOf(messages: Message[]): string {
	const turns = messages.filter((message) => message.role !== "system");
	if (turns.length === 1 && turns[0].role === "user") return textOf(turns[0].content);
	const parts = turns.map((message) => {
		if (message.role === "user") return `<user>\n${textOf(message.content)}\n</user>`;
		if (message.role === "assistant") return `<assistant>\n${textOf(message.content)}\n</assistant>`;
		const result = message as any;
		return `<tool_result name="${result.toolName}">\n${textOf(result.content)}\n</tool_result>`;
	});
	return `${parts.join("\n\n")}\n\nAnswer the last user message of this conversation as the assistant.`;
}

function emptyMessage(model: Model<Api>): AssistantMessage {
	return {
		role: "assistant",
		content: [],
		api: model.api,
		provider: model.provider,
		model: model.id,
		usage: {
			input: 0,
			output: 0,
			cacheRead: 0,
			cacheWrite: 0,
			totalTokens: 0,
			cost: { input: 0, output: 0, cacheRead: 0, cacheWrite: 0, total: 0 },
		},
		stopReason: "pending",
		timestamp: Date.now(),
	};
}

function stopReasonOf(reason: unknown): AssistantMessage["stopReason"] {
	if (reason === "max_tokens") return "length";
	return "stop";
}

function streamClaudeCode(
	model: Model<Api>,
	context: TranscriptContext,
	options?: SimpleStreamOptions,
): AssistantMessageEventStream {
	const stream = createAssistantMessageEventStream();
	const transcript = collapseSystemMessages(context);
	const systemPrompt = getCurrentSystemPrompt(transcript.messages);
	const output = emptyMessage(model);
	let ended = false;

	const finish = (error?: string) => {
		if (ended) return;
		ended = true;
		if (error === undefined) {
			if (output.stopReason === "pending") output.stopReason = "stop";
			stream.push({ type: "done", reason: output.stopReason as "stop" | "length", message: output });
		} else {
			output.stopReason = options?.signal?.aborted ? "aborted" : "error";
			output.errorMessage = error;
			stream.push({ type: "error", reason: output.stopReason, error: output });
		}
		stream.end();
	};

	const args = ["-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages"];
	args.push("--tools", "", "--no-session-persistence", "--model", model.id);
	if (systemPrompt) args.push("--system-prompt", systemPrompt);

	let child;
	try {
		child = spawn(CLAUDE, args, {
			cwd: process.cwd(),
			// Our copy is pinned: it must never replace itself.
			env: { ...process.env, DISABLE_AUTOUPDATER: "1" },
			stdio: ["pipe", "pipe", "pipe"],
		});
	} catch (error) {
		finish(`Claude Code could not be started: ${(error as Error).message}`);
		return stream;
	}

	const onAbort = () => child.kill("SIGTERM");
	if (options?.signal) {
		if (options.signal.aborted) onAbort();
		else options.signal.addEventListener("abort", onAbort, { once: true });
	}

	let started = false;
	const start = () => {
		if (started) return;
		started = true;
		stream.push({ type: "start", partial: output });
	};
	// Claude Code's block index -> ours.
	const open = new Map<number, number>();
	let result: any = null;
	let stderr = "";

	const onEvent = (event: any) => {
		if (event.type === "content_block_start") {
			start();
			if (event.content_block?.type === "text") {
				output.content.push({ type: "text", text: "" });
				open.set(event.index, output.content.length - 1);
				stream.push({ type: "text_start", contentIndex: output.content.length - 1, partial: output });
			} else if (event.content_block?.type === "thinking") {
				output.content.push({ type: "thinking", thinking: "" });
				open.set(event.index, output.content.length - 1);
				stream.push({ type: "thinking_start", contentIndex: output.content.length - 1, partial: output });
			}
		} else if (event.type === "content_block_delta") {
			const index = open.get(event.index);
			if (index === undefined) return;
			const block: any = output.content[index];
			if (event.delta?.type === "text_delta" && block.type === "text") {
				block.text += event.delta.text;
				stream.push({ type: "text_delta", contentIndex: index, delta: event.delta.text, partial: output });
			} else if (event.delta?.type === "thinking_delta" && block.type === "thinking") {
				block.thinking += event.delta.thinking;
				stream.push({ type: "thinking_delta", contentIndex: index, delta: event.delta.thinking, partial: output });
			}
		} else if (event.type === "content_block_stop") {
			const index = open.get(event.index);
			if (index === undefined) return;
			open.delete(event.index);
			const block: any = output.content[index];
			if (block.type === "text") {
				stream.push({ type: "text_end", contentIndex: index, content: block.text, partial: output });
			} else {
				stream.push({ type: "thinking_end", contentIndex: index, content: block.thinking, partial: output });
			}
		} else if (event.type === "message_delta" && event.delta?.stop_reason) {
			output.stopReason = stopReasonOf(event.delta.stop_reason);
		}
	};

	const onLine = (line: string) => {
		let value: any;
		try {
			value = JSON.parse(line);
		} catch {
			return;
		}
		if (value?.type === "stream_event" && value.event && value.parent_tool_use_id == null) onEvent(value.event);
		else if (value?.type === "result") result = value;
	};

	let pending = "";
	child.stdout.setEncoding("utf8");
	child.stdout.on("data", (chunk: string) => {
		pending += chunk;
		for (let newline; (newline = pending.indexOf("\n")) >= 0; ) {
			onLine(pending.slice(0, newline));
			pending = pending.slice(newline + 1);
		}
	});
	child.stderr.setEncoding("utf8");
	child.stderr.on("data", (chunk: string) => {
		stderr = (stderr + chunk).slice(-STDERR_TAIL);
	});
	child.on("error", (error: Error) => finish(`Claude Code could not be started: ${error.message}`));
	child.on("close", (code: number | null, signal: string | null) => {
		options?.signal?.removeEventListener("abort", onAbort);
		if (pending) onLine(pending);
		if (options?.signal?.aborted) return finish("Request was aborted");
		if (result === null) {
			const why = stderr.trim().split("\n").pop() || (signal ? `killed by ${signal}` : `exit status ${code}`);
			return finish(`Claude Code stopped without an answer: ${why}`);
		}
		const usage = result.usage ?? {};
		output.usage.input = usage.input_tokens ?? 0;
		output.usage.output = usage.output_tokens ?? 0;
		output.usage.cacheRead = usage.cache_read_input_tokens ?? 0;
		output.usage.cacheWrite = usage.cache_creation_input_tokens ?? 0;
		output.usage.totalTokens =
			output.usage.input + output.usage.output + output.usage.cacheRead + output.usage.cacheWrite;
		if (result.is_error) return finish(`Claude Code: ${String(result.result ?? "the request failed")}`);
		// A run that streamed nothing still gives its result text.
		if (output.content.length === 0 && typeof result.result === "string" && result.result !== "") {
			start();
			output.content.push({ type: "text", text: result.result });
			stream.push({ type: "text_start", contentIndex: 0, partial: output });
			stream.push({ type: "text_delta", contentIndex: 0, delta: result.result, partial: output });
			stream.push({ type: "text_end", contentIndex: 0, content: result.result, partial: output });
		}
		start();
		finish();
	});

	child.stdin.on("error", () => {});
	child.stdin.end(promptOf(transcript.messages));
	return stream;
}

export default function (pi: ExtensionAPI) {
	pi.registerProvider(PROVIDER, {
		name: "Claude Code",
		baseUrl: "claude-code:",
		// Claude Code signs in by itself; Pi needs no key of its own for it.
		apiKey: "claude-code",
		api: API,
		models: MODELS,
		streamSimple: streamClaudeCode,
	});
}
