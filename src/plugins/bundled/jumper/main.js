// Jumper: one search box that jumps to a chapter, a page or a passage of the open book, back and forward
// through the jumps (Alt+Left, Alt+Right), and named bookmarks kept in the plugin's document storage and
// served page by page through the plugin service "bookmark-page".

const BOOKMARKS = 'bookmarks';
const PAGE_LIMIT = 20;

// What the query asks for: a page number ("p. 12", "12"), a percentage ("40%"), a chapter by number or
// title ("ch 3", "chapter three"), else a text passage.
export function parseQuery(text) {
  const q = String(text ?? '').trim();
  let m;
  if ((m = /^(?:p(?:age)?\.?\s*)?(\d+)$/i.exec(q))) return { kind: 'page', page: Number(m[1]) };
  if ((m = /^(\d+(?:\.\d+)?)\s*%$/.exec(q))) return { kind: 'percent', fraction: Math.min(100, Number(m[1])) / 100 };
  if ((m = /^(?:ch(?:apter)?\.?)\s*(.+)$/i.exec(q))) {
    const n = Number(m[1]);
    return Number.isInteger(n) ? { kind: 'chapter', index: n - 1 } : { kind: 'chapter', title: m[1].toLowerCase() };
  }
  return { kind: 'passage', text: q };
}

class History {
  constructor() {
    this.back = [];
    this.forward = [];
  }
  record(from) {
    this.back.push(from);
    this.forward.length = 0;
  }
  goBack(current) {
    if (!this.back.length) return null;
    this.forward.push(current);
    return this.back.pop();
  }
  goForward(current) {
    if (!this.forward.length) return null;
    this.back.push(current);
    return this.forward.pop();
  }
}

async function resolveTarget(session, query) {
  const q = parseQuery(query);
  if (q.kind === 'page') return session.locationOfPage(q.page);
  if (q.kind === 'percent') return session.locationOfFraction(q.fraction);
  if (q.kind === 'chapter') {
    const toc = await session.tableOfContents();
    const entry = q.title === undefined ? toc[q.index] : toc.find((e) => e.title.toLowerCase().includes(q.title));
    return entry ? entry.location : null;
  }
  const hits = await session.search(q.text, { limit: 1 });
  return hits[0]?.location ?? null;
}

function encodeCursor(offset) {
  return btoa(JSON.stringify({ o: offset }));
}

function decodeCursor(cursor) {
  try {
    const { o } = JSON.parse(atob(cursor));
    return Number.isInteger(o) && o >= 0 ? o : null;
  } catch {
    return null;
  }
}

export async function bookmarkPage(ctx, bookId, input = {}) {
  const limit = Math.min(PAGE_LIMIT, Math.max(1, input.limit ?? PAGE_LIMIT));
  const offset = input.cursor == null ? 0 : decodeCursor(input.cursor);
  if (offset === null) return { status: 'stale-cursor', items: [], nextCursor: null };
  const all = (await ctx.storage.documents(BOOKMARKS).list({ bookId })).map((d) => d.json);
  all.sort((a, b) => (a.createdAt < b.createdAt ? -1 : 1));
  const items = all.slice(offset, offset + limit).map(({ id, name, kind }) => ({ id, name: name.slice(0, 120), kind }));
  const next = offset + limit < all.length ? encodeCursor(offset + limit) : null;
  return { status: 'ready', items, nextCursor: next };
}

export default {
  activate(ctx) {
    const history = new History();
    const ready = () => ctx.reading.session()?.ready === true;

    const jump = async (query) => {
      const session = ctx.reading.session();
      if (!session?.ready) return false;
      const target = await resolveTarget(session, query);
      if (!target) return false;
      history.record(session.location());
      await session.goTo(target);
      return true;
    };
    const travel = async (direction) => {
      const session = ctx.reading.session();
      if (!session?.ready) return;
      const here = session.location();
      const target = direction < 0 ? history.goBack(here) : history.goForward(here);
      if (target) await session.goTo(target);
    };
    const openJumper = () => ctx.ui.popup({ id: 'jumper', title: 'Jumper', input: { placeholder: 'Chapter, page or passage' }, submit: jump });

    const saveBookmark = async ({ name, kind = 'location' } = {}) => {
      const session = ctx.reading.session();
      if (!session) throw Object.assign(new Error('no book is open'), { code: 'plugin/invalid-input' });
      const location = kind === 'selection' ? session.selection() : session.location();
      const id = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
      const bookmark = { id, name: String(name || session.locationLabel()).slice(0, 120), kind, location, createdAt: new Date().toISOString() };
      await ctx.storage.documents(BOOKMARKS).put(id, bookmark, { bookId: session.bookId, anchor: String(location) });
      return bookmark;
    };
    const manageBookmark = async ({ id, action, name }) => {
      const docs = ctx.storage.documents(BOOKMARKS);
      const doc = await docs.get(id);
      if (!doc) return null;
      if (action === 'delete') return docs.delete(id);
      if (action === 'rename') return docs.put(id, { ...doc.json, name: String(name).slice(0, 120) });
      if (action === 'open') return ctx.reading.session()?.goTo(doc.json.location);
      throw Object.assign(new Error(`unknown action ${action}`), { code: 'plugin/invalid-input' });
    };
    const currentBook = () => ctx.reading.session()?.bookId;

    ctx.headerActions.register({ id: 'jumper', title: 'Jumper', enabled: ready, run: openJumper });
    ctx.commands.register({ id: 'jump', title: 'Jumper', enabled: ready, run: openJumper });
    ctx.commands.register({ id: 'back', title: 'Jump back', shortcut: 'Alt+Left', enabled: ready, run: () => travel(-1) });
    ctx.commands.register({ id: 'forward', title: 'Jump forward', shortcut: 'Alt+Right', enabled: ready, run: () => travel(1) });
    ctx.commands.register({
      id: 'bookmarks',
      title: 'Jumper: bookmarks',
      run: async () => ctx.ui.popup({ id: 'bookmarks', title: 'Bookmarks', items: (await bookmarkPage(ctx, currentBook())).items }),
    });

    ctx.agentTools.register({ name: 'list_bookmarks', parameters: { cursor: 'string?', limit: 'integer?' }, run: (input) => bookmarkPage(ctx, currentBook(), input) });
    ctx.agentTools.register({ name: 'inspect_bookmark_location', parameters: { id: 'string' }, run: async ({ id }) => (await ctx.storage.documents(BOOKMARKS).get(id))?.json ?? null });
    ctx.agentTools.register({ name: 'save_bookmark', parameters: { name: 'string?', kind: 'string?' }, run: saveBookmark });
    ctx.agentTools.register({ name: 'manage_bookmark', parameters: { id: 'string', action: 'string', name: 'string?' }, run: manageBookmark });

    ctx.plugins.provideService('bookmark-page', ({ bookId }, input) => bookmarkPage(ctx, bookId, input));
  },
};
