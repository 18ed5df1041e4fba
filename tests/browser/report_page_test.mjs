// The report page in a real browser (Debian's chromium, headless), with
// the network cut off: it draws every chart, logs no error, asks for
// nothing beyond its own file, and shows the figures and findings it was
// given.
//
//   node report_page_test.mjs PAGE.html EXPECTED.json [SCREENSHOT.png]
//
// EXPECTED: {"requests": N, "errors": N, "p50": US, "p99": US,
//            "findings": [KIND, ...], "verdict": "held" | "failed" | "none",
//            "rules": [{"stage": LABEL, "outcome": "held" | "failed"}, ...],
//            "asked": BOOL, "marks": [LABEL, ...] or null, "entries": [LABEL, ...]}
// Prints a line for each check ("ok ..." or "not ok ..."); exits 1 when
// one failed, 2 when the browser could not be started.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { chromium } from "playwright-core";

const [pagePath, expectedPath, screenshot] = process.argv.slice(2);
const expected = JSON.parse(readFileSync(expectedPath, "utf8"));
const pageUrl = pathToFileURL(resolve(pagePath)).href;

let failures = 0;
function check(what, ok, detail) {
  console.log((ok ? "ok " : "not ok ") + what + (ok || detail === undefined ? "" : ": " + detail));
  if (!ok) failures++;
}

let browser;
try {
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
} catch (e) {
  console.log("cannot start the browser: " + e.message.split("\n")[0]);
  process.exit(2);
}
const context = await browser.newContext({ offline: true, viewport: { width: 1100, height: 900 } });
const page = await context.newPage();
const errors = [];
const requests = [];
page.on("console", (m) => { if (m.type() === "error" || m.type() === "warning") errors.push(m.text()); });
page.on("pageerror", (e) => errors.push(String(e)));
await context.route("**/*", (route) => {
  const url = route.request().url();
  if (url === pageUrl) return route.continue();
  requests.push(url);
  return route.abort();
});

await page.goto(pageUrl);
const drawn = await page.waitForSelector("body[data-drawn=yes]", { timeout: 20000 }).then(() => true, () => false);
check("the page's script ran to its end", drawn);
check("no console error", errors.length === 0, errors.join(" | "));
check("no request left the page", requests.length === 0, requests.join(" "));

// A chart is drawn where its canvas holds pixels of more than one colour
// (lines over the grid, not a blank or flat box).
const charts = await page.evaluate(() =>
  [...document.querySelectorAll(".chart")].map((chart) => {
    const canvas = chart.querySelector("canvas");
    if (!canvas) return { id: chart.id, colours: 0 };
    const pixels = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
    const colours = new Set();
    for (let i = 0; i < pixels.length && colours.size < 50; i += 4)
      if (pixels[i + 3] > 0) colours.add((pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2]);
    return { id: chart.id, colours: colours.size };
  }));
const chartsWanted = 4 + (expected.entries.length > 0 ? 1 : 0);
check(`${chartsWanted} charts`, charts.length === chartsWanted, JSON.stringify(charts));
if (expected.entries.length > 0) {
  const legend = await page.$eval("#chart-entries", (c) => c.textContent);
  check(`each entry has its p50 and p99 over time (${expected.entries})`,
        expected.entries.every((e) => legend.includes(e + " p99 (ms)") && legend.includes(e + " p50 (ms)")), legend);
}
for (const chart of charts) check("chart " + chart.id + " is drawn", chart.colours >= 3, chart.colours + " colours");

const figure = async (name) => page.getAttribute(`[data-figure="${name}"]`, "data-value");
for (const name of ["requests", "errors", "p50", "p99"])
  check(`the page's ${name} is the record's (${expected[name]})`, Number(await figure(name)) === expected[name],
        await figure(name));

// --check's verdict, and the runs' own rules each with its outcome; with
// neither, the page says no rule was checked.
const verdict = await page.$eval("[data-verdict]", (v) => v.getAttribute("data-verdict")).catch(() => "absent");
const wantVerdict = expected.verdict === "none" && expected.rules.length > 0 ? "absent" : expected.verdict;
check(`the verdict is ${wantVerdict}`, verdict === wantVerdict, verdict);
const rules = await page.$$eval("[data-rule]", (all) =>
  all.map((r) => ({ stage: r.getAttribute("data-stage"), outcome: r.getAttribute("data-rule") })));
check(`the rules are ${JSON.stringify(expected.rules)}`, JSON.stringify(rules) === JSON.stringify(expected.rules),
      JSON.stringify(rules));

// The schedule on the charts: the asked line where lookups fell due, and
// every mark of a stage, a burst and a pause.
const legend = await page.$eval("#chart-rate", (c) => c.textContent);
check(expected.asked ? "the rate chart draws the asked and started lines" : "the rate chart has no asked line",
      legend.includes("asked (due)/s") === expected.asked && legend.includes("started/s") === expected.asked, legend);
if (expected.marks) {
  const marks = await page.$$eval("[data-mark]", (all) => all.map((m) => m.getAttribute("data-mark")));
  check(`the marks are ${JSON.stringify(expected.marks)}`, JSON.stringify(marks) === JSON.stringify(expected.marks),
        JSON.stringify(marks));
}

// The page fits a 1,000 px window: it never scrolls sideways, and no
// figure is wrapped from its unit.
await page.setViewportSize({ width: 1000, height: 900 });
await page.reload();
await page.waitForSelector("body[data-drawn=yes]", { timeout: 20000 }).catch(() => {});
const fit = await page.evaluate(() => ({
  page: document.documentElement.scrollWidth, window: window.innerWidth,
  // A cell of one line is about 1.4 font sizes high, with its padding.
  wrapped: [...document.querySelectorAll("td")].filter((td) =>
    td.offsetHeight > 2.2 * parseFloat(getComputedStyle(td).fontSize)).length,
}));
check(`at 1000 px the page does not scroll sideways (${fit.page} of ${fit.window})`, fit.page <= fit.window,
      JSON.stringify(fit));
check("and no table cell wraps", fit.wrapped === 0, JSON.stringify(fit));

const kinds = await page.$$eval("[data-finding]", (all) => all.map((f) => f.getAttribute("data-finding")));
check(`the findings are [${expected.findings}]`, JSON.stringify(kinds) === JSON.stringify(expected.findings),
      JSON.stringify(kinds));
if (expected.findings.length === 0)
  check("a clean run says nothing was found", (await page.$("[data-findings=none]")) !== null);

if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });
await browser.close();
process.exit(failures === 0 ? 0 : 1);
