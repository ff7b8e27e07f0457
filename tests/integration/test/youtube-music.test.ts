// YouTube Music through the real backend against tests/fakes/youtube-music: the connection
// routes with the pasted headers sealed in the database under a key in a keyring of the test's
// own (gnome-keyring on a D-Bus session bus of the test's), or in a key file when no keyring answers;
// the six data tools signed out and signed in; a revoked session.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Backend, removeDataDir } from "../lib/backend.ts";
import { startNodeFake } from "../lib/node_fake.ts";
import { startKeyring, type Keyring } from "../lib/keyring.ts";

const TOKEN = "e3".repeat(32);
let keyring: Keyring;
let fake: ChildProcess;
let api = "";
const homes: string[] = [];

before(async () => {
  const started = await startNodeFake("youtube-music", "FAKE_YTM_PORT");
  fake = started.proc;
  api = started.base;
  keyring = await startKeyring();
});
after(async () => {
  fake?.kill();
  await keyring?.stop();
  for (const h of homes) removeDataDir(h);
});

const SAPISID = "sapi-SECRET-4242";
const COOKIE = `PREF=f1=50000000; __Secure-3PAPISID=${SAPISID}; SID=sid-SECRET-1`;
// As a Chrome-family browser copies request headers: pseudo headers, "name:" and the value on
// the next line.
const CHROME_BLOCK = `:authority:\nmusic.youtube.com\n:method:\nPOST\ncookie:\n${COOKIE}\nuser-agent:\nMozilla/5.0 Test\nx-goog-authuser:\n0\nx-goog-visitor-id:\nCgtWaXNpdG9y\naccept:\n*/*`;
// As Firefox copies them.
const FIREFOX_BLOCK = `POST /youtubei/v1/browse?alt=json HTTP/2\nHost: music.youtube.com\nUser-Agent: Mozilla/5.0 Test\nCookie: ${COOKIE}\nX-Goog-AuthUser: 0\n`;

async function start(home: string, withKeyring = true): Promise<Backend> {
  return Backend.start({
    token: TOKEN,
    dataDir: home,
    env: { YOUTUBE_MUSIC_API_URL: `${api}/youtubei/v1`, YOUTUBE_MUSIC_HOST: "music.youtube.com", ...(withKeyring ? keyring.env : {}) },
  });
}

function freshHome(): string {
  const h = mkdtempSync(join(tmpdir(), "halvo-ytm-"));
  homes.push(h);
  return h;
}

async function call(b: Backend, method: string, path: string, body?: unknown) {
  const r = await fetch(`${b.url}${path}`, {
    method,
    headers: { "X-Halvo-Zadaz-Token": TOKEN, ...(body !== undefined ? { "Content-Type": "application/json" } : {}) },
    body: body !== undefined ? JSON.stringify(body) : undefined,
  });
  return { status: r.status, json: await r.json() };
}

async function tool(b: Backend, name: string, args: object = {}): Promise<string> {
  const r = await call(b, "POST", "/api/tools/run", { tool_name: name, args });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  return r.json.result;
}

function row(home: string): string {
  return execFileSync("sqlite3", [join(home, "data", "vexo.db"), "SELECT value FROM appsetting WHERE key = 'youtube_music_auth_headers'"], { encoding: "utf8" }).trim();
}

async function fakeRequests(): Promise<Array<{ path: string; headers: Record<string, string>; body: string }>> {
  return (await fetch(`${api}/__admin/requests`)).json();
}

test("signed out: the status, the personal tools refused, and search in every form", async () => {
  const b = await start(freshHome());
  try {
    assert.deepEqual((await call(b, "GET", "/api/youtube-music/status")).json, { configured: true, authenticated: false });
    for (const [name, args] of [
      ["youtube_music_playlists", {}],
      ["youtube_music_create_playlist", { title: "x" }],
      ["youtube_music_add_to_playlist", { playlist_id: "PL1", video_ids: ["a"] }],
      ["youtube_music_remove_from_playlist", { playlist_id: "PL1", video_ids: ["a"] }],
      ["youtube_music_playlist_tracks", { playlist_id: "PL1" }],
    ] as const) {
      assert.equal(await tool(b, name, args), "YouTube Music not connected.", name);
    }

    const before = (await fakeRequests()).length;
    const songs = await tool(b, "youtube_music_search", { query: "tide", type: "songs", limit: 50 });
    const lines = songs.split("\n");
    assert.equal(lines.length, 20);
    assert.equal(lines[0], "- tide song 1 by Ann Artist, Bo Band | videoId: vid1");
    assert.equal(lines[19], "- tide song 20 by Ann Artist, Bo Band | videoId: vid20");
    const sent = (await fakeRequests()).slice(before);
    assert.equal(sent.length, 2);  // the first page and one continuation
    for (const r of sent) {
      assert.equal(r.headers.cookie, undefined);
      assert.equal(r.headers.origin, "https://music.youtube.com");
      assert.equal(JSON.parse(r.body).context.client.clientName, "WEB_REMIX");
    }

    assert.equal(await tool(b, "youtube_music_search", { query: "tide" }), [
      "- Tide by Ann Artist | videoId: s1",
      "- Tide (live) by Ann Artist | videoId: v1",
      "- [Album] Tides by Bo Band | browseId: MPREb_1",
      "- [Artist] Ann Artist | browseId: UCAnnArtist",
      "- [Playlist] Tidal mix | browseId: VLPLmix",
      "- Tide talk by",
    ].join("\n"));
    assert.equal(await tool(b, "youtube_music_search", { query: "nothing here" }), "No results found.");
  } finally {
    await b.stop();
  }
});

test("connecting seals the headers under the keyring's key; the tools edit playlists; a restart keeps the session", async () => {
  const home = freshHome();
  let b = await start(home);
  try {
    assert.deepEqual((await call(b, "POST", "/api/youtube-music/auth-headers", { headers_raw: CHROME_BLOCK })).json, { success: true });
    const stored = row(home);
    assert.match(stored, /^enc:v1:[A-Za-z0-9+/=]+$/);
    assert.ok(!stored.includes(SAPISID));
    assert.ok(!existsSync(join(home, "data", ".credential_key")), b.output.split("\n").filter((l) => /Secret|credential/.test(l)).join("\n"));
    assert.deepEqual((await call(b, "POST", "/api/youtube-music/auth-headers", { headers_raw: FIREFOX_BLOCK })).json, { success: true });

    // A block without the cookie changes nothing.
    const refused = await call(b, "POST", "/api/youtube-music/auth-headers", { headers_raw: "x-goog-authuser: 0\nuser-agent: x" });
    assert.deepEqual(refused.json, { error: "The pasted headers lack: a SAPISID cookie. Copy the request headers of a signed-in /browse request." });
    assert.deepEqual((await call(b, "GET", "/api/youtube-music/status")).json, { configured: true, authenticated: true });

    assert.equal(await tool(b, "youtube_music_playlists"), "- Road trip (12 tracks) | playlistId: PL1\n- Unsorted (? tracks) | playlistId: PL2");
    const created = await tool(b, "youtube_music_create_playlist", { title: "Mix", description: "for the road" });
    const id = /^Created playlist 'Mix' \| playlistId: (PLnew\d+)$/.exec(created)?.[1];
    assert.ok(id, created);
    assert.equal(await tool(b, "youtube_music_create_playlist", {}), "Missing playlist title.");
    assert.equal(await tool(b, "youtube_music_add_to_playlist", { playlist_id: id, video_ids: ["a1", "a2"] }),
      "Added 2 track(s) to playlist. Status: STATUS_SUCCEEDED");
    assert.equal(await tool(b, "youtube_music_add_to_playlist", { playlist_id: id }), "Missing playlist_id or video_ids.");
    assert.equal(await tool(b, "youtube_music_playlist_tracks", { playlist_id: id }),
      "- Added a1 by Ann Artist | videoId: a1\n- Added a2 by Ann Artist | videoId: a2");
    assert.equal(await tool(b, "youtube_music_remove_from_playlist", { playlist_id: id, video_ids: ["a1"] }),
      "Removed track(s) from playlist. Status: STATUS_SUCCEEDED");
    assert.equal(await tool(b, "youtube_music_remove_from_playlist", { playlist_id: id, video_ids: ["zz"] }),
      "Removed track(s) from playlist. Status: STATUS_FAILED");
    const state = await (await fetch(`${api}/__admin/playlists`)).json();
    const mine = state.find((p: { id: string }) => p.id === id);
    assert.equal(mine.privacyStatus, "PRIVATE");
    assert.deepEqual(mine.tracks.map((t: { videoId: string }) => t.videoId), ["a2"]);
    assert.equal(await tool(b, "youtube_music_playlist_tracks", { playlist_id: "PL2" }), "No tracks in this playlist.");

    await b.stop();
    b = await start(home);
    assert.deepEqual((await call(b, "GET", "/api/youtube-music/status")).json, { configured: true, authenticated: true });
    assert.match(await tool(b, "youtube_music_playlists"), /^- Road trip/);

    // The session revoked at the service: the failure names the status, never the cookie.
    await fetch(`${api}/__admin/revoke`, { method: "POST", body: JSON.stringify({ sapisid: SAPISID }) });
    const failed = await tool(b, "youtube_music_playlists");
    assert.ok(failed.startsWith("Error: YouTube Music request failed: HTTP 401: Request had invalid authentication credentials."), failed);
    assert.ok(!b.output.includes(SAPISID) && !b.output.includes("sid-SECRET"), "a cookie reached the log");

    assert.deepEqual((await call(b, "POST", "/api/youtube-music/disconnect")).json, { success: true });
    assert.deepEqual((await call(b, "GET", "/api/youtube-music/status")).json, { configured: true, authenticated: false });
    assert.equal(row(home), "");
  } finally {
    await b.stop();
  }
});

test("without a keyring the key is kept in a file of the data folder; plain rows sign in, unreadable ones do not", async () => {
  const home = freshHome();
  let b = await start(home, false);
  try {
    assert.deepEqual((await call(b, "POST", "/api/youtube-music/auth-headers", { headers_raw: FIREFOX_BLOCK })).json, { success: true });
    const keyFile = join(home, "data", ".credential_key");
    assert.equal(statSync(keyFile).mode & 0o777, 0o600);
    // Log lines come through a pipe, and may arrive after the answer.
    assert.ok(await b.waitForOutput(`No credential store answered; the key is kept in ${keyFile}`), b.output);
    assert.match(row(home), /^enc:v1:/);
    await b.stop();

    const plain = JSON.stringify({ cookie: COOKIE.replace(SAPISID, "plain-sapisid"), "x-goog-authuser": "0" });
    execFileSync("sqlite3", [join(home, "data", "vexo.db"), `UPDATE appsetting SET value = '${plain}' WHERE key = 'youtube_music_auth_headers'`]);
    b = await start(home, false);
    assert.deepEqual((await call(b, "GET", "/api/youtube-music/status")).json, { configured: true, authenticated: true });
    assert.match(await tool(b, "youtube_music_playlists"), /^- Road trip/);
    await b.stop();

    execFileSync("sqlite3", [join(home, "data", "vexo.db"), "UPDATE appsetting SET value = 'enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' WHERE key = 'youtube_music_auth_headers'"]);
    b = await start(home, false);
    assert.deepEqual((await call(b, "GET", "/api/youtube-music/status")).json, { configured: true, authenticated: false });
    assert.ok(await b.waitForOutput("could not be decrypted"), b.output);
  } finally {
    await b.stop();
  }
});
