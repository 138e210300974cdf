// RSS Reader: each subscribed RSS or Atom feed is a book on the shelf whose chapters are its newest
// articles. Feeds are fetched through the host's network service, parsed by the small XML reader below,
// kept in the document collections "feeds" and "feed-content", and refreshed on the "refresh-feeds"
// schedule.

const FEEDS = 'feeds';
const CONTENT = 'feed-content';
const FETCH_TIMEOUT_MS = 15000;
const OPML_MAX_BYTES = 1024 * 1024;
const OPML_MAX_FEEDS = 1000;

function failure(code, message) {
  return Object.assign(new Error(message), { code });
}

// ---- XML ------------------------------------------------------------------------------------------

const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };

export function decodeEntities(text) {
  return text.replace(/&(#x[0-9a-f]+|#[0-9]+|[a-z]+);/gi, (whole, name) => {
    if (name[0] === '#') {
      const code = name[1] === 'x' || name[1] === 'X' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
      return Number.isFinite(code) && code <= 0x10ffff ? String.fromCodePoint(code) : whole;
    }
    return ENTITIES[name.toLowerCase()] ?? whole;
  });
}

// A tree of {name, attrs, children, text}; names keep their prefix ("atom:link"), comments, processing
// instructions and doctypes are skipped, CDATA is text.
export function parseXml(source) {
  const root = { name: '#document', attrs: {}, children: [], text: '' };
  const stack = [root];
  const tag = /<!\[CDATA\[([\s\S]*?)\]\]>|<!--[\s\S]*?-->|<\?[\s\S]*?\?>|<!DOCTYPE[^>]*>|<\/([^\s>]+)\s*>|<([^\s/>]+)((?:\s+[^\s=/>]+(?:\s*=\s*(?:"[^"]*"|'[^']*'))?)*)\s*(\/?)>/gi;
  let last = 0;
  for (let m; (m = tag.exec(source)); last = tag.lastIndex) {
    const top = stack[stack.length - 1];
    top.text += decodeEntities(source.slice(last, m.index));
    if (m[1] !== undefined) {
      top.text += m[1];
    } else if (m[2] !== undefined) {
      if (stack.length > 1 && top.name === m[2]) stack.pop();
    } else if (m[3] !== undefined) {
      const attrs = {};
      for (const a of m[4].matchAll(/([^\s=/>]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'))?/g)) {
        attrs[a[1]] = decodeEntities(a[2] ?? a[3] ?? '');
      }
      const node = { name: m[3], attrs, children: [], text: '' };
      top.children.push(node);
      if (!m[5]) stack.push(node);
    }
  }
  stack[stack.length - 1].text += decodeEntities(source.slice(last));
  return root;
}

const local = (name) => name.slice(name.indexOf(':') + 1).toLowerCase();
const child = (node, name) => node?.children.find((c) => local(c.name) === name);
const children = (node, name) => node?.children.filter((c) => local(c.name) === name) ?? [];
const textOf = (node) => (node ? node.text.trim() : '');

function find(node, name) {
  if (!node) return undefined;
  if (local(node.name) === name) return node;
  for (const c of node.children) {
    const hit = find(c, name);
    if (hit) return hit;
  }
  return undefined;
}

// {title, link, articles: [{id, title, link, published, html}]} of an RSS 2.0, RSS 1.0 or Atom document.
export function parseFeed(xml) {
  const doc = parseXml(xml);
  const atom = find(doc, 'feed');
  if (atom) {
    const linkOf = (n) => (children(n, 'link').find((l) => !l.attrs.rel || l.attrs.rel === 'alternate') ?? child(n, 'link'))?.attrs.href ?? '';
    return {
      title: textOf(child(atom, 'title')),
      link: linkOf(atom),
      articles: children(atom, 'entry').map((e) => ({
        id: textOf(child(e, 'id')) || linkOf(e),
        title: textOf(child(e, 'title')),
        link: linkOf(e),
        published: textOf(child(e, 'published')) || textOf(child(e, 'updated')),
        html: textOf(child(e, 'content')) || textOf(child(e, 'summary')),
      })),
    };
  }
  const channel = find(doc, 'channel');
  if (!channel) throw failure('plugin/invalid-input', 'not an RSS or Atom feed');
  const items = children(channel, 'item').length ? children(channel, 'item') : children(find(doc, 'rdf') ?? doc, 'item');
  return {
    title: textOf(child(channel, 'title')),
    link: textOf(child(channel, 'link')),
    articles: items.map((i) => ({
      id: textOf(child(i, 'guid')) || textOf(child(i, 'link')),
      title: textOf(child(i, 'title')),
      link: textOf(child(i, 'link')),
      published: textOf(child(i, 'pubdate')) || textOf(child(i, 'date')),
      html: textOf(child(i, 'encoded')) || textOf(child(i, 'description')),
    })),
  };
}

// ---- feeds ----------------------------------------------------------------------------------------

export function feedUrl(text) {
  let url;
  try {
    url = new URL(String(text));
  } catch {
    throw failure('plugin/invalid-input', 'the feed address is not a URL');
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') throw failure('plugin/invalid-input', 'feeds are http or https');
  return url.href;
}

export function httpFailure(status) {
  if (status === 401 || status === 403) return failure('plugin/http-auth', `the feed refused access (${status})`);
  if (status === 404 || status === 410) return failure('plugin/http-not-found', `the feed is gone (${status})`);
  if (status === 429) return failure('plugin/http-rate-limited', 'the feed asks to slow down');
  return failure('plugin/http-server', `the feed answered ${status}`);
}

async function fetchFeed(ctx, url) {
  const response = await ctx.network.fetch(url, { timeoutMs: FETCH_TIMEOUT_MS });
  if (response.status < 200 || response.status >= 300) throw httpFailure(response.status);
  return parseFeed(await response.text());
}

export function subscribeLink(url) {
  return `quiremark://plugin/rss-reader/subscribe?url=${encodeURIComponent(url)}`;
}

async function articleLimit(ctx) {
  const settings = (await ctx.storage.kv.get('settings')) ?? {};
  const limit = Number(settings.articleLimit ?? 30);
  return Math.min(100, Math.max(5, Number.isFinite(limit) ? limit : 30));
}

async function refresh(ctx, feed) {
  const parsed = await fetchFeed(ctx, feed.url);
  const articles = parsed.articles.slice(0, await articleLimit(ctx));
  for (const [index, a] of articles.entries()) {
    await ctx.storage.documents(CONTENT).put(`${feed.id}:${index}`, a, { bookId: feed.bookId });
  }
  const updated = { ...feed, title: parsed.title || feed.title, chapters: articles.map((a) => a.title), refreshedAt: new Date().toISOString() };
  await ctx.storage.documents(FEEDS).put(feed.id, updated, { bookId: feed.bookId });
  await ctx.library.updateVirtualBook(feed.bookId, { title: updated.title, chapters: updated.chapters });
  return updated;
}

async function subscribe(ctx, address) {
  const url = feedUrl(address);
  const existing = (await listFeeds(ctx)).find((f) => f.url === url);
  if (existing) return existing;
  const id = encodeURIComponent(url);
  const bookId = await ctx.library.createVirtualBook({ title: url, provider: 'feed', source: id });
  return refresh(ctx, { id, url, bookId, title: url, chapters: [] });
}

async function unsubscribe(ctx, id) {
  const feed = await ctx.storage.documents(FEEDS).get(id);
  if (!feed) return false;
  await ctx.storage.documents(CONTENT).deleteWhere({ bookId: feed.json.bookId });
  await ctx.storage.documents(FEEDS).delete(id);
  return true;
}

async function listFeeds(ctx) {
  const out = [];
  let cursor = null;
  do {
    const page = await ctx.storage.documents(FEEDS).page({ cursor, limit: 100 });
    out.push(...page.items.map((i) => i.json));
    cursor = page.nextCursor;
  } while (cursor);
  return out;
}

export function opmlFeeds(text) {
  if (text.length > OPML_MAX_BYTES) throw failure('plugin/invalid-input', 'the OPML file is larger than 1 MiB');
  const urls = [];
  const walk = (node) => {
    for (const c of node.children) {
      if (local(c.name) === 'outline' && c.attrs.xmlUrl) urls.push(c.attrs.xmlUrl);
      walk(c);
    }
  };
  walk(parseXml(text));
  if (urls.length > OPML_MAX_FEEDS) throw failure('plugin/invalid-input', 'the OPML file lists more than 1000 feeds');
  return urls;
}

async function importOpml(ctx) {
  const file = await ctx.resources.pick({ accept: ['.opml', '.xml'], maxBytes: OPML_MAX_BYTES });
  if (!file) return { imported: 0 };
  let imported = 0;
  for (const url of opmlFeeds(await file.text())) {
    await subscribe(ctx, url);
    imported += 1;
  }
  return { imported };
}

export default {
  activate(ctx) {
    ctx.uriHandlers.register({
      id: 'subscribe',
      handle(params) {
        const keys = Object.keys(params ?? {});
        if (keys.length !== 1 || keys[0] !== 'url') throw failure('plugin/invalid-input', 'expected exactly one parameter "url"');
        return subscribe(ctx, params.url);
      },
    });
    ctx.contentProviders.register({
      id: 'feed',
      async chapter({ bookId, index }) {
        const feed = (await listFeeds(ctx)).find((f) => f.bookId === bookId);
        const doc = feed && (await ctx.storage.documents(CONTENT).get(`${feed.id}:${index}`));
        return doc ? { title: doc.json.title, html: doc.json.html, link: doc.json.link } : null;
      },
    });
    ctx.schedules.on('refresh-feeds', async () => {
      for (const feed of await listFeeds(ctx)) {
        try {
          await refresh(ctx, feed);
        } catch (error) {
          ctx.ui.log?.(`refreshing ${feed.url} failed: ${error.message}`);
        }
      }
    });
    ctx.library.onBookRemoved(async (bookId) => {
      const feed = (await listFeeds(ctx)).find((f) => f.bookId === bookId);
      if (feed) await unsubscribe(ctx, feed.id);
    });
    const open = () => ctx.ui.prompt({ title: 'Subscribe to a feed', placeholder: 'https://' }).then((url) => url && subscribe(ctx, url));
    ctx.headerActions.register({ id: 'subscribe', title: 'Subscribe to a feed', run: open });
    ctx.commands.register({ id: 'subscribe', title: 'RSS Reader: subscribe', run: open });
    ctx.commands.register({ id: 'import-opml', title: 'RSS Reader: import OPML', run: () => importOpml(ctx) });

    const tools = [
      ['subscribe_feed', { url: 'string' }, ({ url }) => subscribe(ctx, url).then((f) => ({ ...f, link: subscribeLink(f.url) }))],
      ['unsubscribe_feed', { id: 'string' }, ({ id }) => unsubscribe(ctx, id)],
      ['list_feeds', {}, () => listFeeds(ctx)],
      ['refresh_feed', { id: 'string' }, async ({ id }) => refresh(ctx, (await ctx.storage.documents(FEEDS).get(id)).json)],
      ['import_opml', {}, () => importOpml(ctx)],
      ['storage_policy', {}, async () => ({ articlesPerFeed: await articleLimit(ctx), collections: [FEEDS, CONTENT] })],
    ];
    for (const [name, parameters, run] of tools) ctx.agentTools.register({ name, parameters, run });
  },
};
