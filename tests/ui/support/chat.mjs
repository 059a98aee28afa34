// A loopback stand-in for the chat-completions endpoint the study runtime talks to: it answers
// POST …/chat/completions in the endpoint's wire format (server-sent events when the request asks
// to stream) with replies the test scripts, and keeps every request it received with its key.
import http from 'node:http';

const chunk = (content) => `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content } }] })}\n\n`;

export async function startChatStandIn() {
  const requests = [];
  const authorizations = []; // the Authorization header of every request, chat or not, in order
  // (request body) => { text, status, holdMs, until }; the default answers every request the same
  // way. A reply with `until` (a promise) waits for it before it is sent.
  let script = () => ({ text: 'A short reply from the tutor.' });
  const held = new Set();

  const server = http.createServer((req, res) => {
    authorizations.push(req.headers.authorization ?? null);
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (part) => { body += part; });
    req.on('end', () => {
      if (req.method !== 'POST' || !req.url.endsWith('/chat/completions')) {
        res.writeHead(404, { 'Content-Type': 'application/json' });
        res.end('{"error":{"message":"not found"}}');
        return;
      }
      let request = null;
      try {
        request = JSON.parse(body);
      } catch (err) {
        request = { unreadable: body };
      }
      requests.push(request);
      const { text = '', status = 200, holdMs = 0, until = null } = script(request) || {};
      let timer = null;
      const send = () => {
        held.delete(timer);
        if (res.destroyed) return;
        if (status !== 200) {
          res.writeHead(status, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify({ error: { message: `status ${status}` } }));
        } else if (request && request.stream) {
          res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
          for (const word of text.split(/(?<= )/)) res.write(chunk(word));
          res.end('data: [DONE]\n\n');
        } else {
          res.writeHead(200, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', content: text } }] }));
        }
      };
      if (until) {
        until.then(send);
        return;
      }
      timer = setTimeout(send, holdMs);
      held.add(timer);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/v1`,
    requests,
    authorizations,
    respond(fn) { script = fn; },
    close: () => new Promise((resolve) => {
      for (const timer of held) clearTimeout(timer);
      server.closeAllConnections();
      server.close(() => resolve());
    }),
  };
}
