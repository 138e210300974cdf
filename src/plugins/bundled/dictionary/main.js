// Dictionary: look up a selected word through the host's language model, cache the answers, keep the
// saved words on a searchable timeline, export them as CSV, and offer the vocabulary to the assistant.

const LOOKUPS = 'lookups';
const WORDS = 'words';
const SEND_TEXT = 'ai.preferences.sendHighlightedText';
const SEND_CONTEXT = 'ai.preferences.sendSurroundingContext';

const ENTRY_SCHEMA = {
  type: 'object',
  required: ['headword', 'senses'],
  properties: {
    headword: { type: 'string' },
    pronunciation: { type: 'string' },
    senses: {
      type: 'array',
      items: {
        type: 'object',
        required: ['partOfSpeech', 'definition'],
        properties: {
          partOfSpeech: { type: 'string' },
          definition: { type: 'string' },
          examples: { type: 'array', items: { type: 'string' } },
        },
      },
    },
    etymology: { type: 'string' },
    contextualMeaning: { type: 'string' },
  },
};

export function normalizeWord(text) {
  return String(text ?? '').trim().replace(/\s+/g, ' ').toLowerCase();
}

function lookupKey(word, language) {
  return `${language}:${normalizeWord(word)}`;
}

async function targetLanguage(ctx) {
  const stored = await ctx.storage.kv.get('language');
  const language = typeof stored === 'string' && stored ? stored : 'auto';
  return language === 'auto' ? ctx.ui.language() : language;
}

async function mayShareContext(ctx) {
  const [text, context] = await Promise.all([ctx.settings.read(SEND_TEXT), ctx.settings.read(SEND_CONTEXT)]);
  return text === true && context === true;
}

async function lookUp(ctx, word, passage) {
  const language = await targetLanguage(ctx);
  const key = lookupKey(word, language);
  const cached = await ctx.storage.documents(LOOKUPS).get(key);
  if (cached) return cached.json;
  const shareContext = passage && (await mayShareContext(ctx));
  const prompt = [
    `Write a dictionary entry for the word "${normalizeWord(word)}" in ${language}.`,
    shareContext ? `It appears in this passage: ${passage}` : '',
  ].filter(Boolean).join('\n');
  const entry = await ctx.llm.structured({ prompt, schema: ENTRY_SCHEMA });
  await ctx.storage.documents(LOOKUPS).put(key, entry);
  return entry;
}

async function saveWord(ctx, word, source = {}) {
  const entry = await lookUp(ctx, word, source.passage);
  const id = normalizeWord(word);
  const saved = { word: id, entry, bookId: source.bookId ?? null, savedAt: new Date().toISOString() };
  await ctx.storage.documents(WORDS).put(id, saved, { bookId: saved.bookId, anchor: source.anchor ?? null });
  return saved;
}

async function savedWords(ctx, query = '') {
  const needle = normalizeWord(query);
  const words = [];
  let cursor = null;
  do {
    const page = await ctx.storage.documents(WORDS).page({ cursor, limit: 100, search: needle || undefined });
    for (const item of page.items) words.push(item.json);
    cursor = page.nextCursor;
  } while (cursor);
  return words.sort((a, b) => (a.savedAt < b.savedAt ? 1 : -1));
}

function csvField(value) {
  const text = String(value ?? '');
  return /[",\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

export function vocabularyCsv(words) {
  const rows = [['word', 'pronunciation', 'definition', 'saved']];
  for (const w of words) {
    const sense = w.entry?.senses?.[0];
    rows.push([w.word, w.entry?.pronunciation, sense ? `${sense.partOfSpeech}: ${sense.definition}` : '', w.savedAt]);
  }
  return '\uFEFF' + rows.map((r) => r.map(csvField).join(',')).join('\r\n') + '\r\n';
}

export function exportFileName(date = new Date()) {
  const pad = (n) => String(n).padStart(2, '0');
  return `quiremark-dictionary-${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}.csv`;
}

async function exportVocabulary(ctx) {
  const words = await savedWords(ctx);
  return ctx.ui.exportFile({ name: exportFileName(), mimeType: 'text/csv', text: vocabularyCsv(words) });
}

function timelineView(ctx) {
  return {
    id: 'dictionary',
    title: 'Dictionary',
    async render(query) {
      const words = await savedWords(ctx, query);
      return {
        type: 'timeline',
        searchable: true,
        items: words.map((w) => ({ id: w.word, title: w.word, subtitle: w.entry?.senses?.[0]?.definition ?? '', at: w.savedAt })),
      };
    },
  };
}

export default {
  activate(ctx) {
    ctx.selectionActions.register({
      id: 'look-up',
      title: 'Look up',
      run: ({ text, passage, bookId, anchor }) => saveWord(ctx, text, { passage, bookId, anchor }),
    });
    const view = timelineView(ctx);
    ctx.ui.registerShelfPage(view);
    ctx.commands.register({ id: 'saved-words', title: 'Dictionary: saved words', run: () => ctx.ui.openShelfPage(view.id) });
    ctx.headerActions.register({ id: 'dictionary', title: 'Dictionary', run: () => ctx.ui.openShelfPage(view.id) });

    const tools = [
      ['lookup_word', 'Look up a word', { word: 'string', passage: 'string?' }, ({ word, passage }) => lookUp(ctx, word, passage)],
      ['save_word', 'Save a word to the vocabulary', { word: 'string' }, ({ word }) => saveWord(ctx, word)],
      ['get_vocabulary', 'List the saved words', { query: 'string?' }, ({ query }) => savedWords(ctx, query)],
      ['delete_saved_word', 'Delete a saved word', { word: 'string' }, ({ word }) => ctx.storage.documents(WORDS).delete(normalizeWord(word))],
      ['export_vocabulary', 'Export the saved words as CSV', {}, () => exportVocabulary(ctx)],
    ];
    for (const [name, description, parameters, run] of tools) ctx.agentTools.register({ name, description, parameters, run });

    ctx.agentRetrievalProviders.register({
      id: 'saved-vocabulary',
      title: 'Saved vocabulary',
      async retrieve({ query }) {
        const words = await savedWords(ctx, query);
        return words.slice(0, 20).map((w) => ({ id: w.word, text: `${w.word}: ${w.entry?.senses?.[0]?.definition ?? ''}` }));
      },
    });
  },
};
