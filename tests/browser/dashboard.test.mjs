// The operations dashboard in a real browser: the kavel-api binary with a fake health URL,
// Debian's chromium driven through playwright-core.
//
//   node dashboard.test.mjs <kavel-api binary> <screenshot folder>

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { after, before, test } from "node:test";
import { chromium } from "playwright-core";

const [binary, shotDir] = process.argv.slice(2);
if (!binary || !shotDir) {
  console.error("usage: node dashboard.test.mjs <kavel-api binary> <screenshot folder>");
  process.exit(2);
}

const TOKEN = "browser-dashboard-token-0123456789abcdef";
const STATUS_PATH = "/internal/dashboard/status";
const CHECK_PATH = "/internal/dashboard/check-kavel";
const TILE_LABELS = [
  "运行时长（秒）",
  "请求总数",
  "HTTP 错误",
  "处理中请求",
  "平均耗时（毫秒）",
  "堆内存（MiB）",
  "从系统获得的内存（MiB）",
  "任务数（线程）",
];

function findOnPath(name) {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not here
    }
  }
  return null;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitListening(port, ms) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    const ok = await new Promise((resolve) => {
      const socket = net.connect(port, "127.0.0.1");
      socket.once("connect", () => {
        socket.destroy();
        resolve(true);
      });
      socket.once("error", () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`nothing listens on ${port} after ${ms} ms`);
}

// The backend's health URL: answers 200 "ok", or later, or cuts the connection.
const health = { delayMs: 0, cut: false, requests: [] };
const healthServer = http.createServer((req, res) => {
  health.requests.push({ method: req.method, url: req.url, headers: req.headers });
  const answer = () => {
    if (health.cut) {
      req.socket.destroy();
      return;
    }
    res.writeHead(200, { "Content-Type": "text/plain" });
    res.end("ok");
  };
  if (health.delayMs > 0) setTimeout(answer, health.delayMs);
  else answer();
});

let service;
let serviceLog = "";
let base;
let browser;
let page;
// Every request the page sends, for the checks on what goes out.
let sent = [];

async function screenshot(name, target = page) {
  await target.screenshot({ path: path.join(shotDir, `${name}.png`), fullPage: true });
}

const statusLine = () => page.locator("#status");
const tiles = () => page.locator("#tiles .tile");
const dashboardCalls = () => sent.filter((r) => new URL(r.url).pathname.startsWith("/internal/"));

// Waits until the element `id` of `target` shows `text`.
async function waitText(target, id, text) {
  await target.waitForFunction(
    ([where, want]) => document.getElementById(where).textContent.includes(want),
    [id, text],
    { timeout: 10000 },
  );
}
const waitStatus = (text) => waitText(page, "status", text);

before(async () => {
  fs.mkdirSync(shotDir, { recursive: true });
  const executablePath = findOnPath("chromium");
  assert.ok(executablePath, "no chromium on PATH: scripts/install-deps.sh installs Debian's");

  await new Promise((resolve) => healthServer.listen(0, "127.0.0.1", resolve));
  const healthURL = `http://127.0.0.1:${healthServer.address().port}/health`;
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  service = spawn(binary, [], {
    env: { HTTP_ADDR: `127.0.0.1:${port}`, DASHBOARD_TOKEN: TOKEN, KAVEL_HEALTH_URL: healthURL },
    stdio: ["ignore", "pipe", "pipe"],
  });
  service.stdout.on("data", (d) => (serviceLog += d));
  service.stderr.on("data", (d) => (serviceLog += d));
  await waitListening(port, 5000);

  browser = await chromium.launch({
    executablePath,
    headless: true,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  const context = await browser.newContext({
    viewport: { width: 1280, height: 900 },
    locale: "zh-CN",
  });
  page = await context.newPage();
  page.setDefaultTimeout(10000);
  page.on("request", (r) => sent.push({ url: r.url(), method: r.method(), headers: r.headers() }));
});

after(async () => {
  if (browser) await browser.close();
  if (service) {
    service.kill("SIGTERM");
    if (service.exitCode === null) await new Promise((resolve) => service.once("exit", resolve));
  }
  await new Promise((resolve) => healthServer.close(resolve));
  if (process.exitCode) console.error(serviceLog);
});

test("the page is one self-contained document with its headers", async () => {
  const response = await page.goto(`${base}/dashboard`);
  assert.equal(response.status(), 200);
  const headers = response.headers();
  assert.equal(headers["content-type"], "text/html; charset=utf-8");
  assert.equal(headers["referrer-policy"], "no-referrer");
  assert.equal(headers["x-frame-options"], "DENY");
  assert.equal(await page.title(), "API Server 运维看板");
  assert.equal(await page.getAttribute("html", "lang"), "zh-CN");
  await page.waitForLoadState("networkidle");
  for (const r of sent) {
    assert.ok(r.url === `${base}/dashboard` || r.url.startsWith("data:"), `fetched ${r.url}`);
  }

  const field = page.getByLabel("管理令牌");
  assert.equal(await field.getAttribute("type"), "password");
  assert.equal(await field.getAttribute("autocomplete"), "off");
  assert.match(await field.getAttribute("placeholder"), /看板令牌/);
  for (const name of ["刷新状态", "检查 KAVEL 连通性", "清除令牌"]) {
    assert.equal(await page.getByRole("button", { name }).count(), 1, name);
  }
  assert.equal(await statusLine().getAttribute("role"), "status");
  assert.equal(await statusLine().getAttribute("aria-live"), "polite");
  assert.match(await statusLine().textContent(), /令牌只保存在当前页面中.*失效/);
  for (const heading of ["健康与资源", "版本、模块与脱敏配置", "连通性检查"]) {
    assert.equal(await page.getByRole("heading", { name: heading }).count(), 1, heading);
  }
  assert.equal(await page.locator("#health").textContent(), "尚未读取");
  assert.equal(await page.locator("#details").textContent(), "尚未读取");
  const probeText = await page.locator("#probe").textContent();
  assert.match(probeText, /只访问.*KAVEL 健康检查地址.*不发送任何设备指令/);
  const note = await page.locator(".note").textContent();
  assert.match(note, /常驻内存[\s\S]*厂商[\s\S]*业务模块/);
  assert.equal(await tiles().count(), 0);
  await screenshot("01-initial");
});

test("without a token nothing is sent", async () => {
  sent = [];
  await page.getByRole("button", { name: "刷新状态" }).click();
  await page.getByRole("button", { name: "检查 KAVEL 连通性" }).click();
  assert.match(await statusLine().textContent(), /请先输入管理令牌/);
  assert.equal(dashboardCalls().length, 0);
  assert.equal(await page.evaluate(() => document.activeElement.id), "token");
});

test("refresh fills the eight tiles, the health line and the details", async () => {
  sent = [];
  await page.getByLabel("管理令牌").fill(TOKEN);
  const answer = page.waitForResponse((r) => r.url().endsWith(STATUS_PATH));
  // Enter in the field refreshes, as the button does.
  await page.getByLabel("管理令牌").press("Enter");
  const doc = await (await answer).json();
  await waitStatus("视图已更新");
  assert.match(await statusLine().textContent(), /仅显示当前进程的聚合数据/);

  const calls = dashboardCalls();
  assert.equal(calls.length, 1);
  assert.equal(calls[0].method, "GET");
  assert.equal(calls[0].headers.authorization, `Bearer ${TOKEN}`);
  assert.equal(calls[0].headers.cookie, undefined);

  const mib = (n) => (n / 1048576).toFixed(2);
  const want = [
    String(doc.uptime_seconds),
    String(doc.requests),
    String(doc.http_errors),
    String(doc.active),
    doc.average_ms.toFixed(2),
    mib(doc.heap_bytes),
    mib(doc.sys_bytes),
    String(doc.tasks),
  ];
  assert.deepEqual(await tiles().locator("dt").allTextContents(), TILE_LABELS);
  assert.deepEqual(await tiles().locator("dd").allTextContents(), want);
  assert.ok(doc.requests >= 1, "the page itself was counted");

  // Voice is off here: one module, not ready.
  const healthLine = await page.locator("#health").textContent();
  assert.equal(healthLine, "依赖未就绪 · 已启用模块：1 个");
  const details = await page.locator("#details").textContent();
  assert.ok(details.includes('\n  "build": {\n    "version": '), details);
  const shown = JSON.parse(details);
  assert.deepEqual(Object.keys(shown), ["build", "modules", "configuration"]);
  assert.deepEqual(shown.modules, [{ name: "voice-ingress", ready: false }]);
  assert.deepEqual(shown.build, doc.build);
  assert.equal(shown.configuration.kavel_probe_configured, true);
});

test("one call at a time: clicks while a check runs are ignored", async () => {
  sent = [];
  health.requests = [];
  health.delayMs = 1200;
  await page.getByRole("button", { name: "检查 KAVEL 连通性" }).click();
  await waitStatus("正在读取");
  assert.equal(await page.getAttribute("#token-form", "aria-busy"), "true");
  await page.getByRole("button", { name: "刷新状态" }).click();
  await page.getByRole("button", { name: "检查 KAVEL 连通性" }).click();
  await waitStatus("视图已更新");
  health.delayMs = 0;

  const calls = dashboardCalls().map((r) => `${r.method} ${new URL(r.url).pathname}`);
  assert.deepEqual(calls, [`POST ${CHECK_PATH}`]);
  assert.equal(health.requests.length, 1);
  assert.equal(health.requests[0].method, "GET");
  assert.equal(health.requests[0].url, "/health");
  assert.equal(health.requests[0].headers.authorization, undefined, "no token reaches KAVEL");

  const probe = await page.locator("#probe").textContent();
  assert.ok(probe.startsWith('{\n  "business_verified": false,\n'), probe);
  const answer = JSON.parse(probe);
  assert.deepEqual(Object.keys(answer), [
    "business_verified",
    "elapsed_ms",
    "http_ok",
    "http_status",
    "reachable",
  ]);
  assert.equal(answer.http_ok, true);
  assert.equal(answer.http_status, 200);
  assert.equal(answer.reachable, true);
  assert.ok(answer.elapsed_ms >= 1000, `elapsed_ms ${answer.elapsed_ms}`);
  assert.equal(await page.getAttribute("#token-form", "aria-busy"), null);

  // Fresh figures beside the check result for the picture.
  await page.getByRole("button", { name: "刷新状态" }).click();
  await waitStatus("视图已更新");
  await screenshot("02-status-and-check");
});

test("refused checks are explained", async () => {
  // Busy for real: another caller's check holds the one probe slot.
  health.delayMs = 1500;
  const seen = health.requests.length;
  const other = fetch(`${base}${CHECK_PATH}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${TOKEN}` },
  });
  const until = Date.now() + 5000;
  while (health.requests.length <= seen && Date.now() < until) {
    await new Promise((r) => setTimeout(r, 10));
  }
  await page.getByRole("button", { name: "检查 KAVEL 连通性" }).click();
  await waitStatus("已有一项连通性检查正在进行");
  assert.match(await page.locator("#probe").textContent(), /检查未完成：已有一项连通性检查/);
  assert.equal((await other).status, 200);
  health.delayMs = 0;

  // Unreachable for real: the health URL drops the connection.
  health.cut = true;
  await page.getByRole("button", { name: "检查 KAVEL 连通性" }).click();
  await waitStatus("无法连接 KAVEL");
  health.cut = false;
  assert.equal(await statusLine().getAttribute("data-tone"), "error");
  await screenshot("03-unreachable");

  // Answers this configuration cannot produce, played by the browser's request routing.
  const cases = [
    [503, '{"status":"not_configured"}', "未配置 KAVEL 健康检查地址"],
    [503, '{"status":"invalid_configuration"}', "KAVEL 健康检查地址的配置无效"],
    [503, '{"error":"SERVER_BUSY"}', "请求失败：SERVER_BUSY"],
    [500, "not json", "请求失败，请稍后重试"],
  ];
  for (const [status, body, text] of cases) {
    await page.route(`**${CHECK_PATH}`, (route) =>
      route.fulfill({ status, body, contentType: "application/json" }),
    );
    await page.getByRole("button", { name: "检查 KAVEL 连通性" }).click();
    await waitStatus(text);
    await page.unroute(`**${CHECK_PATH}`);
  }
});

test("a wrong token is reported as invalid", async () => {
  await page.getByLabel("管理令牌").fill("not-the-dashboard-token");
  await page.getByRole("button", { name: "刷新状态" }).click();
  await waitStatus("令牌无效");
  // The figures of the last good read stay; the line says what went wrong.
  assert.equal(await tiles().count(), 8);
  await screenshot("04-wrong-token");
});

test("clear empties the field and everything shown, and cancels a call in flight", async () => {
  await page.getByLabel("管理令牌").fill(TOKEN);
  await page.getByRole("button", { name: "刷新状态" }).click();
  await waitStatus("视图已更新");
  assert.equal(await tiles().count(), 8);

  health.delayMs = 800;
  await page.getByRole("button", { name: "检查 KAVEL 连通性" }).click();
  await waitStatus("正在读取");
  await page.getByRole("button", { name: "清除令牌" }).click();
  // Long enough for the check to have come back; nothing of it may appear.
  await new Promise((r) => setTimeout(r, 1200));
  health.delayMs = 0;

  assert.equal(await page.getByLabel("管理令牌").inputValue(), "");
  assert.equal(await tiles().count(), 0);
  assert.equal(await page.locator("#health").textContent(), "尚未读取");
  assert.equal(await page.locator("#details").textContent(), "已清除");
  assert.equal(await page.locator("#probe").textContent(), "已清除");
  assert.match(await statusLine().textContent(), /令牌.*显示的内容.*已清除/);
  assert.equal(await page.getAttribute("#token-form", "aria-busy"), null);
  await screenshot("05-cleared");

  // Nothing was kept in the browser.
  const kept = await page.evaluate(() => [
    localStorage.length,
    sessionStorage.length,
    document.cookie,
  ]);
  assert.deepEqual(kept, [0, 0, ""]);
  await page.getByLabel("管理令牌").fill(TOKEN);
  await page.reload();
  assert.equal(await page.getByLabel("管理令牌").inputValue(), "");
});

test("keyboard: tab order and a visible focus ring", async () => {
  await page.getByLabel("管理令牌").focus();
  const order = [];
  for (let i = 0; i < 3; i++) {
    await page.keyboard.press("Tab");
    order.push(await page.evaluate(() => document.activeElement.textContent));
  }
  assert.deepEqual(order, ["刷新状态", "检查 KAVEL 连通性", "清除令牌"]);
  const ring = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  assert.equal(ring, "solid");
  // Space on the focused clear button works like a click.
  await page.keyboard.press("Space");
  await waitStatus("已清除");
});

test("phone width: one column, nothing wider than the screen", async () => {
  const phone = await browser.newContext({
    viewport: { width: 390, height: 844 },
    deviceScaleFactor: 2,
    isMobile: true,
    hasTouch: true,
  });
  const small = await phone.newPage();
  await small.goto(`${base}/dashboard`);
  await small.getByLabel("管理令牌").fill(TOKEN);
  await small.getByRole("button", { name: "刷新状态" }).tap();
  await waitText(small, "status", "视图已更新");
  await small.getByRole("button", { name: "检查 KAVEL 连通性" }).tap();
  await waitText(small, "probe", "http_status");
  const widths = await small.evaluate(() => [
    document.documentElement.scrollWidth,
    document.documentElement.clientWidth,
  ]);
  assert.ok(widths[0] <= widths[1], `page is ${widths[0]} px wide on a ${widths[1]} px screen`);
  const columns = await small.evaluate(
    () => getComputedStyle(document.getElementById("tiles")).gridTemplateColumns.split(" ").length,
  );
  assert.equal(columns, 2);
  await screenshot("06-phone", small);
  await phone.close();
});

test("dark scheme", async () => {
  const dark = await browser.newContext({
    viewport: { width: 1280, height: 900 },
    colorScheme: "dark",
  });
  const darkPage = await dark.newPage();
  await darkPage.goto(`${base}/dashboard`);
  await darkPage.getByLabel("管理令牌").fill(TOKEN);
  await darkPage.getByRole("button", { name: "刷新状态" }).click();
  await waitText(darkPage, "status", "视图已更新");
  const background = await darkPage.evaluate(
    () => getComputedStyle(document.documentElement).backgroundColor,
  );
  assert.notEqual(background, "rgb(242, 244, 247)");
  await screenshot("07-dark", darkPage);
  await dark.close();
});
