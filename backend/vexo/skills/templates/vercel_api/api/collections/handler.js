import { neon } from "@neondatabase/serverless";

export const config = { runtime: "edge" };

const CORS = { "Access-Control-Allow-Origin": "*" };
let ready = null;

function answer(body, status = 200) {
  return new Response(JSON.stringify(body), {
    status,
    headers: { "Content-Type": "application/json", ...CORS },
  });
}

function database() {
  const url = process.env.DATABASE_URL;
  if (!url) throw new Error("DATABASE_URL is not set");
  return neon(url);
}

async function prepare(sql) {
  if (!ready) {
    ready = (async () => {
      await sql`CREATE TABLE IF NOT EXISTS items (
        id TEXT PRIMARY KEY,
        collection TEXT NOT NULL,
        data JSONB DEFAULT '{}'::jsonb,
        created_at TIMESTAMPTZ DEFAULT now(),
        updated_at TIMESTAMPTZ DEFAULT now()
      )`;
      await sql`CREATE INDEX IF NOT EXISTS idx_items_collection ON items (collection)`;
    })().catch((error) => {
      ready = null;
      throw error;
    });
  }
  await ready;
}

function newId() {
  const random = Math.floor(Math.random() * 0x100000000).toString(16).padStart(8, "0");
  return Date.now().toString(16) + random;
}

// The item's own fields: an `id` member never overrides the row's id.
function fields(data) {
  const out = { ...(data && typeof data === "object" && !Array.isArray(data) ? data : {}) };
  delete out.id;
  return out;
}

function item(row) {
  return {
    id: row.id,
    ...fields(row.data),
    createdAt: new Date(row.created_at).toISOString(),
    updatedAt: new Date(row.updated_at).toISOString(),
  };
}

export default async function handler(request) {
  if (request.method === "OPTIONS") {
    return new Response(null, {
      status: 204,
      headers: {
        ...CORS,
        "Access-Control-Allow-Methods": "GET,POST,PUT,DELETE,OPTIONS",
        "Access-Control-Allow-Headers": "Content-Type",
      },
    });
  }
  try {
    const { pathname } = new URL(request.url);
    const parts = pathname.replace(/^\/api\/collections\/?/, "").split("/").filter(Boolean);
    const [collection, second] = parts;
    if (!collection) return answer({ error: "collection required" }, 400);
    const sql = database();
    await prepare(sql);

    if (request.method === "POST" && second === "seed") {
      const existing = await sql`SELECT 1 FROM items WHERE collection = ${collection} LIMIT 1`;
      if (existing.length > 0) return answer({ seeded: 0, skipped: true });
      const { items = [] } = await request.json();
      for (const entry of items) {
        const id = entry && entry.id ? String(entry.id) : newId();
        await sql`INSERT INTO items (id, collection, data) VALUES (${id}, ${collection}, ${JSON.stringify(fields(entry))}::jsonb)`;
      }
      return answer({ seeded: items.length, skipped: false });
    }
    if (request.method === "GET" && !second) {
      const rows = await sql`SELECT * FROM items WHERE collection = ${collection} ORDER BY created_at`;
      return answer(rows.map(item));
    }
    if (request.method === "GET") {
      const rows = await sql`SELECT * FROM items WHERE collection = ${collection} AND id = ${second}`;
      return rows.length ? answer(item(rows[0])) : answer({ error: "not found" }, 404);
    }
    if (request.method === "POST" && !second) {
      const body = await request.json();
      const id = body && body.id ? String(body.id) : newId();
      const rows = await sql`INSERT INTO items (id, collection, data) VALUES (${id}, ${collection}, ${JSON.stringify(fields(body && body.data))}::jsonb) RETURNING *`;
      return answer(item(rows[0]), 201);
    }
    if (request.method === "PUT" && second) {
      const body = await request.json();
      const rows = await sql`SELECT * FROM items WHERE collection = ${collection} AND id = ${second}`;
      if (!rows.length) return answer({ error: "not found" }, 404);
      const merged = { ...fields(rows[0].data), ...fields(body && body.data) };
      const updated = await sql`UPDATE items SET data = ${JSON.stringify(merged)}::jsonb, updated_at = now() WHERE id = ${second} RETURNING *`;
      return answer(item(updated[0]));
    }
    if (request.method === "DELETE" && second) {
      const rows = await sql`DELETE FROM items WHERE collection = ${collection} AND id = ${second} RETURNING id`;
      return rows.length ? answer({ deleted: second }) : answer({ error: "not found" }, 404);
    }
    if (request.method === "DELETE") {
      const rows = await sql`DELETE FROM items WHERE collection = ${collection} RETURNING id`;
      return answer({ cleared: rows.length || 0 });
    }
    return answer({ error: "method not allowed" }, 405);
  } catch (error) {
    return answer({ error: String((error && error.message) || error) }, 500);
  }
}
