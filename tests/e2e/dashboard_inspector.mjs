// Reaches the real application's pages through WebKitGTK's remote inspector
// (started with WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:PORT), as a user's
// input would, without any test-only hook in the product.
//
//   node --experimental-websocket dashboard_inspector.mjs PORT list
//       prints the inspectable pages as JSON: [{title, url, socket}]
//   node --experimental-websocket dashboard_inspector.mjs PORT eval URL EXPR
//       runs EXPR in the one page whose address is URL (exactly) and prints
//       its value as JSON; a promise is awaited. Exit status 1 on any error.

const [port, command, ...rest] = process.argv.slice(2);

function decode(text) {
  return text.replace(/&amp;/g, '&').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'");
}

async function listPages() {
  // An application whose main loop is stuck must fail the step, not hang it.
  const response = await fetch(`http://127.0.0.1:${port}/`, { signal: AbortSignal.timeout(10000) });
  const html = await response.text();
  const pages = [];
  const row = /<div class="targetname">(.*?)<\/div><div class="targeturl">(.*?)<\/div>.*?(\/socket\/\d+\/\d+\/WebPage)/g;
  for (const m of html.matchAll(row)) pages.push({ title: decode(m[1]), url: decode(m[2]), socket: m[3] });
  return pages;
}

function evaluate(socketPath, expression, limitMs = 15000) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}${socketPath}`);
    const timer = setTimeout(() => { ws.close(); reject(new Error('the inspector did not answer')); }, limitMs);
    const done = (fn, value) => { clearTimeout(timer); ws.close(); fn(value); };
    let sent = false;
    ws.onerror = () => done(reject, new Error('inspector connection failed'));
    ws.onmessage = (event) => {
      const msg = JSON.parse(event.data);
      if (msg.method === 'Target.targetCreated' && !sent) {
        sent = true;
        const inner = {
          id: 1,
          method: 'Runtime.evaluate',
          params: { expression, returnByValue: true, awaitPromise: true },
        };
        ws.send(JSON.stringify({
          id: 1,
          method: 'Target.sendMessageToTarget',
          params: { targetId: msg.params.targetInfo.targetId, message: JSON.stringify(inner) },
        }));
      } else if (msg.method === 'Target.dispatchMessageFromTarget') {
        const inner = JSON.parse(msg.params.message);
        if (inner.id !== 1) return;
        if (inner.error) return done(reject, new Error(inner.error.message));
        const result = inner.result;
        if (result.wasThrown) return done(reject, new Error(result.result.description || 'exception'));
        done(resolve, result.result.value);
      }
    };
  });
}

try {
  if (command === 'list') {
    console.log(JSON.stringify(await listPages()));
  } else if (command === 'eval') {
    const [url, expression] = rest;
    const matches = (await listPages()).filter((p) => p.url === url);
    if (matches.length !== 1) throw new Error(`${matches.length} pages at ${url}`);
    const value = await evaluate(matches[0].socket, expression);
    console.log(JSON.stringify(value === undefined ? null : value));
  } else {
    throw new Error('usage: PORT list | PORT eval URL EXPR');
  }
} catch (e) {
  console.error(`inspector: ${e.message}`);
  process.exit(1);
}
