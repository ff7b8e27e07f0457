// Loopback fake of the outside web for the assistant's web tools: a page server and the HTML
// result pages of the two search engines. No packages: `node server.mjs --port 0` prints
// FAKE_WEB_PORT=<port>.
//
// Pages: /article, /long, /latin1, /form-page (text only the simple extraction keeps),
// /redirect?to=<url> (302), /pdf, /json, /missing (404), /slow?ms=<n> (answers after n ms).
// Brave: GET /search?q=… ; DuckDuckGo: POST /html/ with the form field q. A query that begins
// with "down" makes Brave answer 500; one that begins with "nothing" gives empty result pages
// on both; one that holds "ddg-down" makes DuckDuckGo answer 500.
// Browser pages: /browser/doc (title, heading, paragraph, link, and text in navigation,
// header, footer, aside, script and style that a reading leaves out), /browser/empty (an
// empty main), /browser/form (an input, a hidden input, a button, a form whose submit handler counts, an
// element added 300 ms after load, a hidden input whose value keeps line breaks), /browser/tab?n=<n> (title "Tab <n>").
// GET /__admin/requests: every request seen so far ({method, path, headers, body}).
import http from "node:http";

const requests = [];

const nav = `<nav><ul><li><a href="/">Home</a></li><li><a href="/news">News</a></li>
  <li><a href="/about">About us</a></li></ul></nav>`;

const paragraph = (n) =>
  `<p>Paragraph ${n} of the report explains how the harbour's new tide gauges measure the water ` +
  `level every minute and send it to the <a href="https://tides.example/">public service</a>, ` +
  `which keeps a record of each <b>storm surge</b> for later study.</p>`;

function article(paragraphs) {
  return `<!DOCTYPE html><html><head><meta charset="utf-8"><title>Tide gauges in the harbour</title>
<style>body { color: #333 }</style><script>var tracking = "should not appear";</script></head>
<body><header class="site-header"><div class="logo">Harbour News</div>${nav}</header>
<div class="cookie-banner">We use cookies to improve your experience.</div>
<main><article><h1>Tide gauges in the harbour</h1>
<p class="lede">The harbour authority installed <em>six</em> new gauges this spring.</p>
<img src="/gauge.jpg" alt="A tide gauge">
${Array.from({ length: paragraphs }, (_, i) => paragraph(i + 1)).join("\n")}
<h2>Readings</h2>
<table><thead><tr><th>Gauge</th><th>Level (m)</th></tr></thead>
<tbody><tr><td>North pier</td><td>2.31</td></tr><tr><td>South pier</td><td>2.29</td></tr></tbody></table>
<ul><li>Measured every minute</li><li>Published hourly</li></ul>
</article></main>
<aside class="sidebar"><h3>Related</h3><a href="/other">Another story</a></aside>
<footer><p>© Harbour News. All rights reserved.</p></footer></body></html>`;
}

// "Café crème à la française" in ISO-8859-1.
const latin1 = Buffer.concat([
  Buffer.from("<html><head><title>Caf"),
  Buffer.from([0xe9]),
  Buffer.from("</title></head><body><article><h1>Caf"),
  Buffer.from([0xe9]),
  Buffer.from(" cr"),
  Buffer.from([0xe8]),
  Buffer.from("me "),
  Buffer.from([0xe0]),
  Buffer.from(" la fran"),
  Buffer.from([0xe7]),
  Buffer.from("aise</h1><p>Une tasse de caf"),
  Buffer.from([0xe9]),
  Buffer.from(" bien chaude, servie avec un croissant au beurre, voil\xe0 le petit-d\xe9jeuner id\xe9al.", "latin1"),
  Buffer.from("</p></article></body></html>"),
]);

const formPage = `<html><head><title>Form page</title></head><body><form action="/send">` +
  `<p>${("This text sits inside a form, which the main-text extraction leaves out as page " +
  "furniture but the simple extraction keeps. ").repeat(6)}</p></form></body></html>`;

function brave(q, own) {
  if (q.startsWith("nothing")) return `<html><body><div id="results"></div></body></html>`;
  return `<html><body><div id="results">
<div class="snippet" data-type="web"><a href="https://a.example/"><div class="title">T1</div></a>
  <div class="snippet-description">s1</div></div>
<div class="snippet" data-type="web"><a href="/internal">Internal</a></div>
<div class="snippet" data-type="web"><a href="http://${own}/x">Own</a></div>
<div class="snippet" data-type="web"><a href="https://b.example/page"> T2 </a><p>  s2  </p></div>
<div class="snippet" data-type="ad"><a href="https://ad.example/">Ad</a></div>
</div></body></html>`;
}

function ddg(q, own) {
  if (q.startsWith("nothing")) return `<html><body><div class="results"></div></body></html>`;
  const uddg = encodeURIComponent("https://c.example/a b?x=1&y=%41");
  return `<html><body><div class="results">
<div class="result"><a class="result__a" href="//${own}/y.js?ad_provider=x">Advert</a></div>
<div class="result"><a class="result__a" href="//duckduckgo.com/l/?uddg=${uddg}&amp;rut=abc">D1</a>
  <a class="result__snippet">d1 snippet</a></div>
<div class="result"><span>no title link</span></div>
<div class="result"><a class="result__a" href="https://d.example/">D2</a></div>
</div></body></html>`;
}

const browserDoc = `<!DOCTYPE html><html><head><title>T</title><style>.s { color: red }</style>
</head><body><header>HIDDEN-header</header><main>
<nav>HIDDEN-nav</nav><header>HIDDEN-inner-header</header>
<h2>H</h2>
<p>The paragraph text.</p>
<a href="/x">L</a>
<aside>HIDDEN-aside</aside><script>var hidden = "HIDDEN-script";</script>
<style>.hidden { content: "HIDDEN-style" }</style>
<footer>HIDDEN-footer</footer>
</main></body></html>`;

const browserEmpty = `<!DOCTYPE html><html><head><title>Empty</title></head><body><main></main></body></html>`;

const browserForm = `<!DOCTYPE html><html><head><title>Form</title><script>
window.submitted = 0;
window.alerted = false;
window.alert = () => { window.alerted = true; };
addEventListener("load", () => setTimeout(() => {
  const d = document.createElement("div"); d.id = "late"; d.textContent = "late";
  document.body.appendChild(d);
}, 300));
</script></head><body><main>
<form id="f" onsubmit="window.submitted++; return false;">
<input id="q" name="q"><input type="hidden" id="t"><button type="button" title="it's" onclick="window.clicked = true">Go</button>
</form></main></body></html>`;

function send(res, status, type, body, extra = {}) {
  res.writeHead(status, { "Content-Type": type, ...extra });
  res.end(body);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const body = Buffer.concat(chunks).toString("utf8");
    const url = new URL(req.url, "http://fake.invalid");
    if (url.pathname === "/__admin/requests") {
      send(res, 200, "application/json", JSON.stringify(requests));
      return;
    }
    requests.push({ method: req.method, path: req.url, headers: req.headers, body });
    switch (url.pathname) {
      case "/browser/doc":
        return send(res, 200, "text/html; charset=utf-8", browserDoc);
      case "/browser/empty":
        return send(res, 200, "text/html; charset=utf-8", browserEmpty);
      case "/browser/form":
        return send(res, 200, "text/html; charset=utf-8", browserForm);
      case "/browser/tab": {
        const n = (url.searchParams.get("n") ?? "").replace(/[^0-9]/g, "");
        return send(res, 200, "text/html; charset=utf-8",
          `<html><head><title>Tab ${n}</title></head><body><main>tab ${n}</main></body></html>`);
      }
      case "/article":
        return send(res, 200, "text/html; charset=utf-8", article(4));
      case "/long":
        return send(res, 200, "text/html; charset=utf-8", article(60));
      case "/latin1":
        return send(res, 200, "text/html; charset=ISO-8859-1", latin1);
      case "/form-page":
        return send(res, 200, "text/html", formPage);
      case "/redirect":
        res.writeHead(302, { Location: url.searchParams.get("to") ?? "/article" });
        return res.end();
      case "/pdf":
        return send(res, 200, "application/pdf", "%PDF-1.4\n" + "x".repeat(3000));
      case "/json":
        return send(res, 200, "application/json", JSON.stringify({ ok: true, items: [1, 2, 3] }));
      case "/missing":
        return send(res, 404, "text/html", "<html><body>gone</body></html>");
      case "/slow": {
        const ms = Number(url.searchParams.get("ms") ?? "1000");
        setTimeout(() => send(res, 200, "text/html", "<html><title>late</title></html>"), ms);
        return;
      }
      case "/search": {
        const q = url.searchParams.get("q");
        if (req.method !== "GET" || !q) return send(res, 400, "text/plain", "bad request");
        if (q.startsWith("down")) return send(res, 500, "text/plain", "engine down");
        return send(res, 200, "text/html", brave(q, req.headers.host));
      }
      case "/html/": {
        const q = new URLSearchParams(body).get("q");
        const form = (req.headers["content-type"] ?? "").startsWith("application/x-www-form-urlencoded");
        if (req.method !== "POST" || !form || !q) return send(res, 400, "text/plain", "bad request");
        if (q.includes("ddg-down")) return send(res, 500, "text/plain", "engine down");
        return send(res, 200, "text/html", ddg(q, req.headers.host));
      }
      default:
        return send(res, 404, "text/html", "<html><body>not here</body></html>");
    }
  });
});

const portArg = process.argv.indexOf("--port");
const port = portArg >= 0 ? Number(process.argv[portArg + 1]) : 0;
server.listen(port, "127.0.0.1", () => {
  process.stdout.write(`FAKE_WEB_PORT=${server.address().port}\n`);
});
process.on("SIGTERM", () => process.exit(0));
