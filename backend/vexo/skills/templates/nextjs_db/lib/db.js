import seed from "../data/seed.js";

const BASE_PATH = "/api/collections";
const COLLECTIONS = {collections_json};

class Collection {
  constructor(name) {
    this.name = name;
    this.address = BASE_PATH + "/" + encodeURIComponent(name);
    this.listeners = new Set();
    this.seeded = false;
    // Seeding needs the site's origin, so it runs in the browser only.
    if (typeof window !== "undefined") this.seed();
  }

  async seed() {
    if (this.seeded) return;
    this.seeded = true;
    const items = seed && seed[this.name];
    if (!Array.isArray(items) || items.length === 0) return;
    try {
      await fetch(this.address + "/seed", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ items }),
      });
    } catch (error) {
      console.warn("[db] seed " + this.name + " failed:", error);
    }
  }

  itemAddress(id) {
    return this.address + "/" + encodeURIComponent(id);
  }

  notify() {
    for (const listener of this.listeners) listener();
  }

  async getAll() {
    const res = await fetch(this.address);
    if (!res.ok) return [];
    return res.json();
  }

  async getById(id) {
    const res = await fetch(this.itemAddress(id));
    if (!res.ok) return null;
    return res.json();
  }

  async create(data) {
    const res = await fetch(this.address, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ data }),
    });
    const item = await res.json();
    this.notify();
    return item;
  }

  async update(id, data) {
    const res = await fetch(this.itemAddress(id), {
      method: "PUT",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ data }),
    });
    if (!res.ok) return null;
    const item = await res.json();
    this.notify();
    return item;
  }

  async delete(id) {
    const res = await fetch(this.itemAddress(id), { method: "DELETE" });
    if (res.ok) this.notify();
    return res.ok;
  }

  async clear() {
    await fetch(this.address, { method: "DELETE" });
    this.notify();
  }

  subscribe(callback) {
    this.listeners.add(callback);
    return () => this.listeners.delete(callback);
  }
}

class Database {
  constructor(names) {
    this.collections = new Map(names.map((name) => [name, new Collection(name)]));
  }

  collection(name) {
    return this.collections.get(name);
  }
}

const db = new Database(COLLECTIONS);

export default db;
