// The shipped plugins' own files: every manifest's common members, every main.js as an ECMAScript module
// whose default export activates against a host context (recorded here), and the pure parts of the
// programs (CSV export, feed parsing, jump queries, bookmark pages, sentence units, speech requests).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdtempSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const bundled = fileURLToPath(new URL('../../src/plugins/bundled/', import.meta.url));
const ids = ['dictionary', 'editorial-themes', 'rss-reader', 'sentence-reader', 'tts', 'jumper'];
const scratch = mkdtempSync(join(tmpdir(), 'qm-plugins-'));

// The module of one plugin (copied to an .mjs name: the tree has no package.json saying "module").
async function load(id) {
  const copy = join(scratch, `${id}.mjs`);
  copyFileSync(join(bundled, id, 'main.js'), copy);
  return import(pathToFileURL(copy).href);
}

// A host context that accepts every call and records it as [path, first argument].
function recordingContext() {
  const calls = [];
  const node = (path) =>
    new Proxy(function () {}, {
      get: (_, key) => (typeof key === 'symbol' ? undefined : node(`${path}.${key}`)),
      apply: (_, __, args) => {
        calls.push([path, args[0]]);
        return node(`${path}()`);
      },
    });
  return { ctx: node('ctx'), calls };
}

test('the six plugins are the folders of the tree, each with a manifest of the common members', () => {
  assert.deepEqual(readdirSync(bundled).sort(), [...ids].sort());
  for (const id of ids) {
    const m = JSON.parse(readFileSync(join(bundled, id, 'manifest.json'), 'utf8'));
    assert.equal(m.id, id);
    assert.equal(m.schemaVersion, 1, id);
    assert.equal(m.minAppVersion, '0.3.0', id);
    assert.equal(m.author, 'Quiremark', id);
    assert.equal(m.main, 'main.js', id);
    assert.ok(Array.isArray(m.permissions) && m.permissions.length > 0, id);
    for (const group of Object.values(m.requires)) {
      for (const range of Object.values(group)) assert.match(range, /^\^\d+\.\d+\.\d+$/, id);
    }
  }
});

test('each main.js activates and registers what its plugin offers', async () => {
  const registered = {};
  for (const id of ids) {
    const module = await load(id);
    assert.equal(typeof module.default.activate, 'function', id);
    const { ctx, calls } = recordingContext();
    await module.default.activate(ctx);
    registered[id] = calls
      .filter(([path]) => path.endsWith('.register') || path.endsWith('.provideService') || path.endsWith('.registerShelfPage'))
      .map(([path, arg]) => `${path.split('.').slice(-2).join('.')}:${typeof arg === 'string' ? arg : arg.id ?? arg.name ?? arg.setting}`);
  }
  assert.deepEqual(registered['editorial-themes'], []);
  assert.deepEqual(registered.dictionary.filter((r) => r.startsWith('agentTools')), [
    'agentTools.register:lookup_word', 'agentTools.register:save_word', 'agentTools.register:get_vocabulary',
    'agentTools.register:delete_saved_word', 'agentTools.register:export_vocabulary',
  ]);
  assert.ok(registered.dictionary.includes('selectionActions.register:look-up'));
  assert.ok(registered.dictionary.includes('agentRetrievalProviders.register:saved-vocabulary'));
  assert.ok(registered['rss-reader'].includes('uriHandlers.register:subscribe'));
  assert.ok(registered['rss-reader'].includes('contentProviders.register:feed'));
  for (const tool of ['subscribe_feed', 'unsubscribe_feed', 'list_feeds', 'refresh_feed', 'import_opml', 'storage_policy']) {
    assert.ok(registered['rss-reader'].includes(`agentTools.register:${tool}`), tool);
  }
  assert.deepEqual(registered['sentence-reader'], ['readerModes.register:guided-reading']);
  assert.deepEqual(registered.tts, ['voiceProviders.register:voices', 'settingsOptions.register:elevenlabsVoice',
    'settingsOptions.register:fishaudioVoice', 'settingsOptions.register:customVoice']);
  for (const tool of ['list_bookmarks', 'inspect_bookmark_location', 'save_bookmark', 'manage_bookmark']) {
    assert.ok(registered.jumper.includes(`agentTools.register:${tool}`), tool);
  }
  assert.ok(registered.jumper.includes('plugins.provideService:bookmark-page'));
});

test('dictionary: the CSV export has a byte-order mark, CRLF rows, quoted fields and a dated name', async () => {
  const { vocabularyCsv, exportFileName } = await load('dictionary');
  const csv = vocabularyCsv([{ word: 'quire', savedAt: 't', entry: { pronunciation: '/kwaɪər/', senses: [{ partOfSpeech: 'noun', definition: 'four sheets, "folded"' }] } }]);
  assert.equal(csv, '\uFEFFword,pronunciation,definition,saved\r\nquire,/kwaɪər/,"noun: four sheets, ""folded""",t\r\n');
  assert.equal(exportFileName(new Date(2026, 0, 5)), 'quiremark-dictionary-2026-01-05.csv');
});

test('rss-reader: RSS and Atom parse into articles; bad addresses and HTTP failures get their codes', async () => {
  const { parseFeed, feedUrl, httpFailure, opmlFeeds, subscribeLink } = await load('rss-reader');
  const rss = parseFeed(`<?xml version="1.0"?><rss><channel><title>News &amp; Notes</title><link>https://n.example/</link>
    <item><title>One</title><link>https://n.example/1</link><guid>g1</guid><description><![CDATA[<p>Hi</p>]]></description></item>
    <item><title>Two</title><link>https://n.example/2</link></item></channel></rss>`);
  assert.equal(rss.title, 'News & Notes');
  assert.deepEqual(rss.articles.map((a) => [a.id, a.title, a.html]), [['g1', 'One', '<p>Hi</p>'], ['https://n.example/2', 'Two', '']]);
  const atom = parseFeed(`<feed xmlns="http://www.w3.org/2005/Atom"><title>A</title><link rel="self" href="https://a.example/feed"/>
    <link href="https://a.example/"/><entry><id>e1</id><title>E</title><link href="https://a.example/e1"/><updated>2026-01-01</updated>
    <content type="html">&lt;b&gt;x&lt;/b&gt;</content></entry></feed>`);
  assert.deepEqual([atom.title, atom.link], ['A', 'https://a.example/']);
  assert.deepEqual(atom.articles[0], { id: 'e1', title: 'E', link: 'https://a.example/e1', published: '2026-01-01', html: '<b>x</b>' });
  assert.throws(() => parseFeed('<html></html>'), { code: 'plugin/invalid-input' });
  assert.throws(() => feedUrl('ftp://x.example/feed'), { code: 'plugin/invalid-input' });
  assert.equal(feedUrl('https://x.example/feed'), 'https://x.example/feed');
  assert.deepEqual([401, 404, 429, 503].map((s) => httpFailure(s).code), ['plugin/http-auth', 'plugin/http-not-found', 'plugin/http-rate-limited', 'plugin/http-server']);
  assert.deepEqual(opmlFeeds('<opml><body><outline text="x"><outline xmlUrl="https://a.example/f"/></outline></body></opml>'), ['https://a.example/f']);
  assert.equal(subscribeLink('https://a.example/f?x=1'), 'quiremark://plugin/rss-reader/subscribe?url=https%3A%2F%2Fa.example%2Ff%3Fx%3D1');
});

test('jumper: queries name pages, fractions, chapters or passages; bookmark pages refuse a stale cursor', async () => {
  const { parseQuery, bookmarkPage } = await load('jumper');
  assert.deepEqual(parseQuery('p. 12'), { kind: 'page', page: 12 });
  assert.deepEqual(parseQuery('40%'), { kind: 'percent', fraction: 0.4 });
  assert.deepEqual(parseQuery('ch 3'), { kind: 'chapter', index: 2 });
  assert.deepEqual(parseQuery('Chapter The Storm'), { kind: 'chapter', title: 'the storm' });
  assert.deepEqual(parseQuery('a dark night'), { kind: 'passage', text: 'a dark night' });
  const docs = Array.from({ length: 25 }, (_, i) => ({ json: { id: `b${i}`, name: `n${i}`, kind: 'location', createdAt: String(i).padStart(2, '0') } }));
  const ctx = { storage: { documents: () => ({ list: async () => docs }) } };
  const first = await bookmarkPage(ctx, 'book', {});
  assert.equal(first.status, 'ready');
  assert.equal(first.items.length, 20);
  assert.deepEqual(Object.keys(first.items[0]), ['id', 'name', 'kind']);
  const second = await bookmarkPage(ctx, 'book', { cursor: first.nextCursor, limit: 20 });
  assert.deepEqual([second.items.length, second.nextCursor], [5, null]);
  assert.deepEqual(await bookmarkPage(ctx, 'book', { cursor: 'not a cursor' }), { status: 'stale-cursor', items: [], nextCursor: null });
});

test('sentence-reader: units are sentences or paragraphs with their offsets', async () => {
  const { segmentUnits } = await load('sentence-reader');
  const text = 'One. Two?\nThree!';
  assert.deepEqual(segmentUnits(text, 'sentence', 'en').map((u) => [u.text, text.slice(u.start, u.end).trim()]),
    [['One.', 'One.'], ['Two?', 'Two?'], ['Three!', 'Three!']]);
  assert.deepEqual(segmentUnits(text, 'paragraph', 'en').map((u) => u.text), ['One. Two?', 'Three!']);
});

test('tts: each vendor gets its own request; the custom endpoint defaults to the local server', async () => {
  const { speechRequest } = await load('tts');
  assert.equal(speechRequest({ vendor: 'custom', customEndpoint: undefined }, 'hi', '').url, 'http://127.0.0.1:8880/v1/audio/speech');
  const openai = speechRequest({ vendor: 'openai', openaiVoice: 'nova' }, 'hi', 'k');
  assert.deepEqual([openai.headers.authorization, openai.body.voice, openai.body.input], ['Bearer k', 'nova', 'hi']);
  assert.equal(speechRequest({ vendor: 'elevenlabs', elevenlabsVoice: 'v 1' }, 'hi', 'k').url, 'https://api.elevenlabs.io/v1/text-to-speech/v%201');
  assert.throws(() => speechRequest({ vendor: 'other' }, 'hi', ''), { code: 'plugin/invalid-input' });
});
