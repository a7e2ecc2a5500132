import { test } from "node:test";
import { startServer, launchBrowser, openSplash, LOAD_TIME } from "/work/main/tests/browser/support/harness.mjs";
test("smoke", async () => {
  const server = await startServer();
  const browser = await launchBrowser();
  console.log(browser.version());
  const s = await openSplash(browser, server);
  console.log(await s.now() - LOAD_TIME, await s.state(), await s.calls());
  await s.push({kind:"snapshot", startedAt: LOAD_TIME - 7000, status:"hi", rows:[{mark:"✓",label:"a",note:"b"}], problem:null});
  console.log(await s.state());
  await s.page.clock.runFor(3000);
  console.log(await s.now() - LOAD_TIME, await s.state());
  await s.finish();
  await browser.close(); await server.close();
});
