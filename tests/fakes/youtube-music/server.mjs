// Loopback fake of YouTube Music's web API (the backend's YOUTUBE_MUSIC_API_URL points at
// http://127.0.0.1:<port>/youtubei/v1). No packages: `node server.mjs --port 0` prints
// FAKE_YTM_PORT=<port>.
//
// It answers POST /youtubei/v1/{search,browse,playlist/create,browse/edit_playlist}?alt=json
// with renderer shapes (musicShelfRenderer rows, musicTwoRowItemRenderer tiles,
// musicPlaylistShelfRenderer tracks, continuations) and refuses as the service does, with
// {"error":{code,message,status}}: bad JSON or another clientName 400 INVALID_ARGUMENT; a
// cookie whose SAPISIDHASH is wrong, stale (over 5 minutes) or revoked, and a mutation without
// one, 401 UNAUTHENTICATED; a personal browse signed out answers 200 with a sign-in message and
// no rows. Signed in means: Cookie with __Secure-3PAPISID or SAPISID, X-Goog-AuthUser, and
// Authorization "SAPISIDHASH <t>_<sha1("<t> <sapisid> <Origin>")>".
//
// Admin: GET /__admin/requests (every request: method, path, headers, body), POST
// /__admin/revoke {sapisid}, GET /__admin/playlists (the signed-in user's playlists).
import http from "node:http";
import { createHash } from "node:crypto";

const requests = [];
const revoked = new Set();
const SEARCH_TOTAL = 45;
const PAGE = 10;
const FILTERS = {
  EgWKAQIIAWoMEA4QChADEAQQCRAF: "Songs",
  EgWKAQIQAWoMEA4QChADEAQQCRAF: "Videos",
  EgWKAQIYAWoMEA4QChADEAQQCRAF: "Albums",
  EgWKAQIgAWoMEA4QChADEAQQCRAF: "Artists",
  "EgeKAQQoAEABagwQDhAKEAMQBBAJEAU%3D": "Community playlists",
  "EgeKAQQoADgBagwQDhAKEAMQBBAJEAU%3D": "Featured playlists",
};

let nextPlaylist = 1;
let playlists;
function resetPlaylists() {
  playlists = [
    { id: "PL1", title: "Road trip", showCount: true, tracks: [] },
    { id: "PL2", title: "Unsorted", showCount: false, tracks: [] },
  ];
  for (let i = 1; i <= 12; i++) playlists[0].tracks.push(track(`rt${i}`, `Road song ${i}`));
}
function track(videoId, title) {
  return { videoId, title, setVideoId: `SV-${videoId}-${Math.random().toString(36).slice(2, 8)}` };
}
resetPlaylists();

const text = (t) => ({ runs: [{ text: t }] });
const artistRun = (name, id) => ({
  text: name,
  navigationEndpoint: { browseEndpoint: { browseId: id, browseEndpointContextSupportedConfigs: { browseEndpointContextMusicConfig: { pageType: "MUSIC_PAGE_TYPE_ARTIST" } } } },
});
function row({ title, kind, artists = [], videoId, browseId, setVideoId }) {
  const second = [{ text: kind }];
  artists.forEach((a, i) => second.push({ text: i === 0 ? " • " : ", " }, artistRun(a, `UC${a.replace(/\W/g, "")}`)));
  const r = {
    flexColumns: [
      { musicResponsiveListItemFlexColumnRenderer: { text: text(title) } },
      { musicResponsiveListItemFlexColumnRenderer: { text: { runs: second } } },
    ],
  };
  if (videoId) r.playlistItemData = { videoId, ...(setVideoId ? { playlistSetVideoId: setVideoId } : {}) };
  if (browseId) r.navigationEndpoint = { browseEndpoint: { browseId } };
  return { musicResponsiveListItemRenderer: r };
}
const continuation = (token) => (token ? { continuations: [{ nextContinuationData: { continuation: token } }] } : {});
const browsePage = (contents) => ({ contents: { singleColumnBrowseResultsRenderer: { tabs: [{ tabRenderer: { content: { sectionListRenderer: { contents } } } }] } } });

function searchRows(query, from, count) {
  const rows = [];
  for (let i = from; i < Math.min(from + count, SEARCH_TOTAL); i++) {
    rows.push(row({ title: `${query} song ${i + 1}`, kind: "Song", artists: ["Ann Artist", "Bo Band"], videoId: `vid${i + 1}` }));
  }
  return rows;
}

function search(body, token) {
  if (token) {
    const [query, from] = JSON.parse(Buffer.from(token, "base64url").toString());
    const next = from + PAGE < SEARCH_TOTAL ? Buffer.from(JSON.stringify([query, from + PAGE])).toString("base64url") : "";
    return { continuationContents: { musicShelfContinuation: { contents: searchRows(query, from, PAGE), ...continuation(next) } } };
  }
  const query = String(body.query ?? "");
  const shelfTitle = body.params === undefined ? null : FILTERS[body.params];
  if (body.params !== undefined && !shelfTitle) return null;
  const tab = (shelves) => ({ contents: { tabbedSearchResultsRenderer: { tabs: [{ tabRenderer: { content: { sectionListRenderer: { contents: shelves } } } }] } } });
  if (query.startsWith("nothing")) return tab([]);
  if (shelfTitle === "Songs") {
    const next = Buffer.from(JSON.stringify([query, PAGE])).toString("base64url");
    return tab([{ musicShelfRenderer: { title: text("Songs"), contents: searchRows(query, 0, PAGE), ...continuation(next) } }]);
  }
  // Unfiltered: one shelf of each kind.
  return tab([
    { musicShelfRenderer: { title: text("Songs"), contents: [row({ title: "Tide", kind: "Song", artists: ["Ann Artist"], videoId: "s1" })] } },
    { musicShelfRenderer: { title: text("Videos"), contents: [row({ title: "Tide (live)", kind: "Video", artists: ["Ann Artist"], videoId: "v1" })] } },
    { musicShelfRenderer: { title: text("Albums"), contents: [row({ title: "Tides", kind: "Album", artists: ["Bo Band"], browseId: "MPREb_1" })] } },
    { musicShelfRenderer: { title: text("Artists"), contents: [row({ title: "Ann Artist", kind: "Artist", browseId: "UCAnnArtist" })] } },
    { musicShelfRenderer: { title: text("Community playlists"), contents: [row({ title: "Tidal mix", kind: "Playlist", browseId: "VLPLmix" })] } },
    { musicShelfRenderer: { title: text("Episodes"), contents: [row({ title: "Tide talk", kind: "Episode" })] } },
  ]);
}

function libraryPlaylists() {
  const tiles = [{ musicTwoRowItemRenderer: { title: text("New playlist"), navigationEndpoint: { createPlaylistEndpoint: {} } } }];
  for (const p of playlists) {
    const sub = [{ text: "Playlist" }, { text: " • " }, { text: "You" }];
    if (p.showCount) sub.push({ text: " • " }, { text: `${p.tracks.length} tracks` });
    tiles.push({ musicTwoRowItemRenderer: { title: text(p.title), subtitle: { runs: sub }, navigationEndpoint: { browseEndpoint: { browseId: `VL${p.id}` } } } });
  }
  return browsePage([{ gridRenderer: { items: tiles } }]);
}

function playlistTracks(id, token) {
  const p = playlists.find((x) => x.id === id) ?? (id === "PLmix" ? { tracks: [track("m1", "Mix one")] } : null);
  if (!p) return null;
  const from = token ? Number(token.slice(1, token.indexOf(":"))) : 0;
  const rows = p.tracks.slice(from, from + 100).map((t) => row({ title: t.title, kind: "Song", artists: ["Ann Artist"], videoId: t.videoId, setVideoId: t.setVideoId }));
  const next = from + 100 < p.tracks.length ? `t${from + 100}:${id}` : "";
  if (token) return { continuationContents: { musicPlaylistShelfContinuation: { contents: rows, ...continuation(next) } } };
  return browsePage([{ musicPlaylistShelfRenderer: { playlistId: id, contents: rows, ...continuation(next) } }]);
}

function cookieValue(cookie, name) {
  for (const part of (cookie ?? "").split(";")) {
    const [k, ...v] = part.trim().split("=");
    if (k === name) return v.join("=");
  }
  return "";
}

// "none" (no cookie), "ok", or "bad".
function authState(req) {
  const cookie = req.headers.cookie;
  if (!cookie) return "none";
  const sapisid = cookieValue(cookie, "__Secure-3PAPISID") || cookieValue(cookie, "SAPISID");
  const m = /^SAPISIDHASH (\d+)_([0-9a-f]{40})$/.exec(req.headers.authorization ?? "");
  if (!sapisid || !m || !req.headers["x-goog-authuser"] || revoked.has(sapisid)) return "bad";
  if (Math.abs(Date.now() / 1000 - Number(m[1])) > 300) return "bad";
  const want = createHash("sha1").update(`${m[1]} ${sapisid} ${req.headers.origin ?? ""}`).digest("hex");
  return want === m[2] ? "ok" : "bad";
}

function fail(res, code, status, message) {
  send(res, code, { error: { code, message, status } });
}
function send(res, code, body) {
  res.writeHead(code, { "Content-Type": "application/json; charset=UTF-8" });
  res.end(JSON.stringify(body));
}

const UNAUTH = "Request had invalid authentication credentials. Expected OAuth 2 access token, login cookie or other valid authentication credential.";

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const raw = Buffer.concat(chunks).toString("utf8");
    const url = new URL(req.url, "http://fake.invalid");
    if (url.pathname === "/__admin/requests") return send(res, 200, requests);
    if (url.pathname === "/__admin/playlists") return send(res, 200, playlists);
    if (url.pathname === "/__admin/revoke") {
      revoked.add(JSON.parse(raw).sapisid);
      return send(res, 200, { revoked: [...revoked] });
    }
    requests.push({ method: req.method, path: req.url, headers: req.headers, body: raw });
    const endpoint = url.pathname.replace(/^\/youtubei\/v1\//, "");
    if (req.method !== "POST" || !["search", "browse", "playlist/create", "browse/edit_playlist"].includes(endpoint)) {
      return fail(res, 404, "NOT_FOUND", "Requested entity was not found.");
    }
    let body;
    try {
      body = JSON.parse(raw);
    } catch {
      return fail(res, 400, "INVALID_ARGUMENT", "Invalid JSON payload received.");
    }
    const client = body?.context?.client;
    if (client?.clientName !== "WEB_REMIX" || !/^1\.\d{8}\.\d{2}\.\d{2}$/.test(client?.clientVersion ?? "")) {
      return fail(res, 400, "INVALID_ARGUMENT", "Request contains an invalid argument.");
    }
    const auth = authState(req);
    if (auth === "bad") return fail(res, 401, "UNAUTHENTICATED", UNAUTH);
    const signedIn = auth === "ok";
    const token = url.searchParams.get("continuation") ?? "";
    if (token && url.searchParams.get("ctoken") !== token) return fail(res, 400, "INVALID_ARGUMENT", "Request contains an invalid argument.");

    if (endpoint === "search") {
      const answer = search(body, token);
      if (!answer) return fail(res, 400, "INVALID_ARGUMENT", "Request contains an invalid argument.");
      return send(res, 200, answer);
    }
    if (endpoint === "browse") {
      if (token) {
        const answer = playlistTracks(token.slice(token.indexOf(":") + 1), token);
        return answer ? send(res, 200, answer) : fail(res, 404, "NOT_FOUND", "Requested entity was not found.");
      }
      const id = String(body.browseId ?? "");
      if (["FEmusic_liked_playlists", "FEmusic_liked_videos", "FEmusic_history"].includes(id)) {
        if (!signedIn) return send(res, 200, browsePage([{ messageRenderer: { text: text("Sign in to see your library") } }]));
        if (id === "FEmusic_liked_playlists") return send(res, 200, libraryPlaylists());
        return send(res, 200, browsePage([]));
      }
      if (id.startsWith("VL")) {
        const answer = playlistTracks(id.slice(2), "");
        return answer ? send(res, 200, answer) : fail(res, 404, "NOT_FOUND", "Requested entity was not found.");
      }
      return fail(res, 400, "INVALID_ARGUMENT", "Request contains an invalid argument.");
    }
    // Mutations need a signed-in session.
    if (!signedIn) return fail(res, 401, "UNAUTHENTICATED", UNAUTH);
    if (endpoint === "playlist/create") {
      if (typeof body.title !== "string" || !body.title || !["PRIVATE", "PUBLIC", "UNLISTED"].includes(body.privacyStatus)) {
        return fail(res, 400, "INVALID_ARGUMENT", "Request contains an invalid argument.");
      }
      const id = `PLnew${nextPlaylist++}`;
      playlists.push({ id, title: body.title, description: body.description ?? "", privacyStatus: body.privacyStatus, showCount: true, tracks: [] });
      return send(res, 200, { playlistId: id });
    }
    // browse/edit_playlist
    const p = playlists.find((x) => x.id === body.playlistId);
    if (!p || !Array.isArray(body.actions) || body.actions.length === 0) {
      return fail(res, 400, "INVALID_ARGUMENT", "Request contains an invalid argument.");
    }
    for (const a of body.actions) {
      if (a.action === "ACTION_ADD_VIDEO" && typeof a.addedVideoId === "string") {
        p.tracks.push(track(a.addedVideoId, `Added ${a.addedVideoId}`));
      } else if (a.action === "ACTION_REMOVE_VIDEO") {
        const at = p.tracks.findIndex((t) => t.setVideoId === a.setVideoId && t.videoId === a.removedVideoId);
        if (at < 0) return fail(res, 400, "INVALID_ARGUMENT", "Request contains an invalid argument.");
        p.tracks.splice(at, 1);
      } else {
        return fail(res, 400, "INVALID_ARGUMENT", "Request contains an invalid argument.");
      }
    }
    return send(res, 200, { status: "STATUS_SUCCEEDED", playlistEditResults: [] });
  });
});

const portArg = process.argv.indexOf("--port");
const port = portArg >= 0 ? Number(process.argv[portArg + 1]) : 0;
server.listen(port, "127.0.0.1", () => {
  process.stdout.write(`FAKE_YTM_PORT=${server.address().port}\n`);
});
process.on("SIGTERM", () => process.exit(0));
