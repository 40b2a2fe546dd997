// Runs the settings page's script under node with a small stand-in for the DOM, fetch and timers,
// and checks the page's behaviour. Usage: node page_test.js <page.html>
"use strict";
const fs = require("fs");
const vm = require("vm");
const assert = require("assert");

const html = fs.readFileSync(process.argv[2], "utf8");
const m = html.match(/<script>([\s\S]*)<\/script>/);
assert(m, "page has a script");
const source = m[1];

function makeEnv(opts) {
  const elems = {};
  const mk = () => ({
    textContent: "", innerHTML: "", className: "", hidden: false, value: "", checked: false,
    disabled: false, style: {}, dataset: {}, options: [], clientWidth: 600,
    classList: { add() {}, remove() {}, toggle() {} },
    querySelectorAll: () => [], appendChild() {}, setPointerCapture() {},
  });
  const calls = [];
  const timers = [];
  const routes = opts.routes || {};
  const env = {
    calls, timers, elems,
    document: {
      getElementById: (id) => (elems[id] = elems[id] || mk()),
      querySelectorAll: () => [], createElement: () => mk(), documentElement: {},
      addEventListener() {}, hidden: false,
    },
    window: { addEventListener() {} },
    navigator: { language: "browserLang" in opts ? opts.browserLang : "en-US" },
    localStorage: {
      getItem: (k) => (opts.stored && k === "ferrovane-ui-lang" ? opts.stored : null),
      setItem() {},
    },
    fetch: async (path, o) => {
      calls.push({ method: o.method, path, auth: o.headers.Authorization, body: o.body });
      const h = routes[o.method + " " + path];
      const r = h ? await h(o) : { status: 200, json: {} };
      const text = r.json !== undefined ? JSON.stringify(r.json) : r.text || "";
      return {
        ok: r.status >= 200 && r.status < 300, status: r.status,
        headers: { get: () => (r.json !== undefined ? "application/json" : "text/plain") },
        text: async () => text,
      };
    },
    setInterval: (fn, ms) => { timers.push({ fn, ms, live: true }); return timers.length; },
    clearInterval: (id) => { if (timers[id - 1]) timers[id - 1].live = false; },
    setTimeout: () => 0, clearTimeout() {},
    console,
  };
  const ctx = vm.createContext(env);
  vm.runInContext(source.replace("%%TOKEN%%", "tok123"), ctx);
  env.run = (code) => vm.runInContext(code, ctx);
  return env;
}
const settle = () => new Promise((r) => setImmediate(r));

let failures = 0, passed = 0;
async function test(name, fn) {
  try { await fn(); passed++; } catch (e) { failures++; console.log("FAIL " + name + ": " + e.message); }
}

const baseRoutes = {
  "GET /api/status": () => ({ status: 200, json: { device_id: "aaaa", device_name: "me", port: 1, paused: false, peers: [] } }),
  "GET /api/history": () => ({ status: 200, json: [] }),
  "GET /api/devices": () => ({ status: 200, json: [] }),
};

(async () => {
  await test("language choice", () => {
    const cases = [[null, "en-GB", "en"], [null, "zh-TW", "zh"], ["en", "zh-CN", "en"], ["zh", "en-US", "zh"],
      [null, "EN-us", "en"], [null, "", "zh"], [null, "fr-FR", "zh"]];
    for (const [stored, browser, want] of cases) {
      const env = makeEnv({ stored, browserLang: browser, routes: baseRoutes });
      assert.strictEqual(env.run("lang"), want, `${stored} ${browser}`);
      assert.strictEqual(env.document.documentElement.lang, want === "en" ? "en" : "zh-CN");
    }
  });

  await test("text lookup falls back to Chinese, then the key", () => {
    const env = makeEnv({ browserLang: "en", routes: baseRoutes });
    assert.strictEqual(env.run('t("tab.devices")'), "Devices");
    env.run('delete TEXT_EN["tab.devices"]');
    assert.strictEqual(env.run('t("tab.devices")'), "设备");
    assert.strictEqual(env.run('t("no.such.key")'), "no.such.key");
  });

  await test("helpers", () => {
    const env = makeEnv({ browserLang: "en", routes: baseRoutes });
    assert.strictEqual(env.run(`esc("<b a='1'>&\\"")`), "&lt;b a=&#39;1&#39;&gt;&amp;&quot;");
    const now = 10_000_000_000;
    for (const [ago, want] of [[0, "just now"], [59_999, "just now"], [60_000, "1m ago"], [3_599_000, "59m ago"],
      [3_600_000, "1h ago"], [86_399_000, "23h ago"], [172_800_000, "2d ago"]])
      assert.strictEqual(env.run(`relTime(${now - ago}, ${now})`), want, String(ago));
    assert.strictEqual(env.run('xferText({name:"a.txt",sent:0,total:0,sending:false})'), "↓ a.txt · 0%");
    assert.strictEqual(env.run('xferText({name:"b",sent:2,total:3,sending:true})'), "↑ b · 66%");
    assert.strictEqual(env.run('fpShort("sha256:0123456789abcdef")'), "0123456789ab…");
    for (const [pin, ok] of [["123456", true], ["12345", false], ["12345a", false], ["1234567", false], ["１２３４５６", false]])
      assert.strictEqual(env.run(`pinValid(${JSON.stringify(pin)})`), ok, pin);
    assert.strictEqual(env.run('pairErrText("timeout")'), "The pairing code expired; generate a new one.");
    assert.strictEqual(env.run('pairErrText("pin")'), env.run('t("pair.connect.fail") + " " + t("pair.fail.hint")'));
    const hist = '[{label:"Hello World"},{label:"other"}]';
    assert.strictEqual(env.run(`filterHistory(${hist}, "  WORLD ").length`), 1);
    assert.strictEqual(env.run(`filterHistory(${hist}, "").length`), 2);
  });

  await test("readiness rules", () => {
    const env = makeEnv({ browserLang: "en", routes: baseRoutes });
    const st = '{device_id:"me1",device_name:"Me",accessibility_granted:true,peers:[{device_id:"p1",name:"Peer"}]}';
    const devs = '[{device_id:"p1",name:"Peer"},{device_id:"p2",name:"Far"}]';
    const cases = [
      ['{kvm_enabled:false}', st, '"me1"', "grey", "kvm.status.off"],
      ['{kvm_enabled:true}', '{device_id:"me1",accessibility_granted:false,peers:[]}', '"me1"', "amber", "kvm.status.need_ax"],
      ['{kvm_enabled:true}', '{device_id:"me1",accessibility_granted:true,kvm_capture_error:"no access",peers:[]}', '""', "amber", null],
      ['{kvm_enabled:true}', '{device_id:"me1",accessibility_granted:true,peers:[]}', '"me1"', "amber", "kvm.status.waiting"],
      ['{kvm_enabled:true}', st, '""', "amber", "kvm.status.no_master"],
      ['{kvm_enabled:true}', st, '"me1"', "green", "kvm.status.ready"],
    ];
    for (const [s, status, master, color, key] of cases) {
      const r = env.run(`readiness(${s}, ${status}, ${devs}, ${master})`);
      assert.strictEqual(r.color, color, key);
      if (key) assert.strictEqual(r.text, env.run(`t("${key}")`));
      else assert.strictEqual(r.text, "no access");
    }
    assert.strictEqual(env.run(`readiness({kvm_enabled:true}, ${st}, ${devs}, "p1").text`),
      "Ready · this machine is controlled by 「Peer」");
    assert.strictEqual(env.run(`readiness({kvm_enabled:true}, ${st}, ${devs}, "p2").text`),
      "Keyboard master is offline: 「Far」");
    assert.strictEqual(env.run(`readiness({kvm_enabled:true}, ${st}, ${devs}, "0123456789abcdef").text`),
      "Keyboard master is offline: 「01234567」");
  });

  await test("layout defaults and dragging", () => {
    const env = makeEnv({ browserLang: "en", routes: baseRoutes });
    env.run('var st = {device_id:"me",device_name:"Me",peers:[{device_id:"b"}]}; var devs = [{device_id:"a",name:"A"},{device_id:"b",name:"B"}];');
    const cards = env.run("layoutCards(st, devs, {})");
    assert.deepStrictEqual(JSON.parse(JSON.stringify(cards.map((c) => [c.id, c.online, c.rect.x, c.rect.y, c.rect.w, c.rect.h]))),
      [["me", true, 0, 0, 1778, 1000], ["a", false, 1778, 1030, 1778, 1000], ["b", true, 1778, 2060, 1778, 1000]]);
    const out = env.run('layoutAfterDrag(layoutCards(st, devs, {}), "a", -500.4, 1200)');
    assert.deepStrictEqual(JSON.parse(JSON.stringify(out)), {
      me: { x: 500, y: 0, w: 1778, h: 1000 }, a: { x: 0, y: 1200, w: 1778, h: 1000 },
      b: { x: 2278, y: 2060, w: 1778, h: 1000 },
    });
    // A stored entry wins over the default; the fit keeps the view centred.
    const stored = env.run('layoutCards(st, devs, {a:{x:5,y:6,w:7,h:8}})');
    assert.deepStrictEqual(JSON.parse(JSON.stringify([stored[1].rect.x, stored[1].stored, stored[2].stored])), [5, true, false]);
    const fit = env.run("viewBox([], 600, 200)");
    assert(Math.abs(fit.ox * 2 + fit.vb.w * fit.scale - 600) < 1e-9 && Math.abs(fit.oy * 2 + fit.vb.h * fit.scale - 200) < 1e-9);
  });

  await test("requests carry the bearer token; names are escaped", async () => {
    const routes = Object.assign({}, baseRoutes, {
      "GET /api/devices": () => ({ status: 200, json: [{ device_id: "d1", name: "<img src=x>&", platform: "linux", fingerprint: "ab", online: true }] }),
    });
    const env = makeEnv({ browserLang: "en", routes });
    await settle(); await settle();
    assert(env.calls.length >= 3);
    for (const c of env.calls) assert.strictEqual(c.auth, "Bearer tok123");
    assert.deepStrictEqual(env.calls.slice(0, 3).map((c) => c.path).sort(), ["/api/devices", "/api/history", "/api/status"]);
    const list = env.elems.devList.innerHTML;
    assert(list.includes("&lt;img src=x&gt;&amp;") && !list.includes("<img"), list);
    assert.strictEqual(env.timers.filter((t) => t.ms === 3000).length, 1);
  });

  await test("a bad PIN is refused before any request", async () => {
    const env = makeEnv({ browserLang: "en", routes: baseRoutes });
    await settle();
    for (const pin of ["12345", "12345a"]) {
      const before = env.calls.length;
      env.document.getElementById("pairHost").value = "192.168.1.2";
      env.document.getElementById("pairPin").value = pin;
      await env.run("connectPeer()");
      assert.strictEqual(env.calls.length, before, pin);
      assert.strictEqual(env.elems.pairConnectMsg.textContent, "The code is 6 digits");
    }
    env.document.getElementById("pairHost").value = "  ";
    env.document.getElementById("pairPin").value = "123456";
    await env.run("connectPeer()");
    assert.strictEqual(env.elems.pairConnectMsg.textContent, "Enter the peer's IP address");
  });

  await test("connect replies map to texts", async () => {
    let reply;
    const routes = Object.assign({}, baseRoutes, { "POST /api/pair/connect": () => reply });
    const env = makeEnv({ browserLang: "en", routes });
    env.document.getElementById("pairHost").value = " 10.0.0.2 ";
    env.document.getElementById("pairPin").value = "123456";
    for (const [r, want] of [
      [{ status: 200, json: { ok: true, device: {} } }, "Paired!"],
      [{ status: 200, json: { ok: false, code: "identity", error: "x" } }, env.run('t("pair.err.identity")')],
      [{ status: 500, text: "boom" }, env.run('t("pair.connect.fail") + " " + t("pair.fail.hint")')],
    ]) {
      reply = r;
      await env.run("connectPeer()");
      assert.strictEqual(env.elems.pairConnectMsg.textContent, want);
    }
    const sent = env.calls.filter((c) => c.path === "/api/pair/connect")[0];
    assert.deepStrictEqual(JSON.parse(sent.body), { host: "10.0.0.2", pin: "123456" });
  });

  await test("generating twice leaves one poll, for the second code", async () => {
    const pending = [];
    const routes = Object.assign({}, baseRoutes, {
      "POST /api/pair/show": () => new Promise((res) => {
        const i = pending.length;
        pending.push(() => res({ status: 200, json: { pin: String(111111 * (i + 1)) } }));
      }),
      "GET /api/pair/status": () => ({ status: 200, json: { state: "error", code: "pin", message: "m" } }),
    });
    const env = makeEnv({ browserLang: "en", routes });
    await settle();
    const first = env.run("generatePin()"), second = env.run("generatePin()");
    await settle();
    pending[1](); await second;
    pending[0](); await first;
    const polls = env.timers.filter((t) => t.ms === 1500 && t.live);
    assert.strictEqual(polls.length, 1);
    assert.strictEqual(env.elems.pinBox.textContent, "222222");
    await polls[0].fn(); await settle();
    assert.strictEqual(env.timers.filter((t) => t.ms === 1500 && t.live).length, 0);
    assert.strictEqual(env.elems.pinBox.textContent, "••••••");
    assert.strictEqual(env.elems.pairShowMsg.textContent,
      env.run('t("pair.connect.fail") + " " + t("pair.fail.hint") + " " + t("pair.show.regen")'));
  });

  await test("overview: transfer at 0%, onboarding without devices", async () => {
    const routes = Object.assign({}, baseRoutes, {
      "GET /api/status": () => ({ status: 200, json: { device_id: "aa", device_name: "me", port: 48512, paused: true, peers: [],
        version: "0.8.1", file_xfer: { name: "f.bin", count: 1, sent: 5, total: 0, sending: true } } }),
    });
    const env = makeEnv({ browserLang: "en", routes });
    await settle(); await settle();
    assert.strictEqual(env.elems.ovXfer.textContent, "↑ f.bin · 0%");
    assert.strictEqual(env.elems.ovXferRow.hidden, false);
    assert.strictEqual(env.elems.ovState.textContent, "Paused");
    assert.strictEqual(env.elems.ovVersion.textContent, "v0.8.1");
    assert.strictEqual(env.elems.hdrDot.className, "dot amber");
    assert(env.elems.ovPeers.innerHTML.includes("Add a device"), env.elems.ovPeers.innerHTML);
  });

  console.log(`page: ${passed} passed, ${failures} failed`);
  process.exit(failures ? 1 : 0);
})();
