// TTS Voices: the voice provider "voices", which sends text to the chosen vendor's speech endpoint
// (ElevenLabs, Fish Audio, OpenAI, or any OpenAI-compatible server) with the key kept by the host's
// secret service under "<vendor>-api-key", and fills the dynamic voice lists from the vendor.

const SPEAK_TIMEOUT_MS = 30000;
const LIST_TIMEOUT_MS = 5000;
const DEFAULT_ENDPOINT = 'http://127.0.0.1:8880/v1/audio/speech';

const VENDORS = {
  elevenlabs: {
    speak: ({ voice, model, text, key }) => ({
      url: `https://api.elevenlabs.io/v1/text-to-speech/${encodeURIComponent(voice)}`,
      headers: { 'xi-api-key': key, 'content-type': 'application/json', accept: 'audio/mpeg' },
      body: { text, model_id: model || 'eleven_multilingual_v2' },
    }),
    voices: (key) => ({ url: 'https://api.elevenlabs.io/v1/voices', headers: { 'xi-api-key': key } }),
    parseVoices: (json) => (json.voices ?? []).map((v) => ({ value: v.voice_id, label: v.name })),
  },
  fishaudio: {
    speak: ({ voice, model, text, key }) => ({
      url: 'https://api.fish.audio/v1/tts',
      headers: { authorization: `Bearer ${key}`, 'content-type': 'application/json', model: model || 's1' },
      body: { text, reference_id: voice, format: 'mp3' },
    }),
    voices: (key) => ({ url: 'https://api.fish.audio/model?self=true', headers: { authorization: `Bearer ${key}` } }),
    parseVoices: (json) => (json.items ?? []).map((v) => ({ value: v._id, label: v.title })),
  },
  openai: {
    speak: ({ voice, model, text, key }) => ({
      url: 'https://api.openai.com/v1/audio/speech',
      headers: { authorization: `Bearer ${key}`, 'content-type': 'application/json' },
      body: { model: model || 'gpt-4o-mini-tts', voice: voice || 'alloy', input: text, response_format: 'mp3' },
    }),
  },
  custom: {
    speak: ({ voice, model, text, key, endpoint }) => ({
      url: endpoint || DEFAULT_ENDPOINT,
      headers: { ...(key ? { authorization: `Bearer ${key}` } : {}), 'content-type': 'application/json' },
      body: { model: model || 'kokoro', voice, input: text, response_format: 'mp3' },
    }),
    voices: (key, endpoint) => ({
      url: new URL('voices', (endpoint || DEFAULT_ENDPOINT).replace(/speech\/?$/, '')).href,
      headers: key ? { authorization: `Bearer ${key}` } : {},
    }),
    parseVoices: (json) => (Array.isArray(json.voices) ? json.voices : []).map((v) => (typeof v === 'string' ? { value: v, label: v } : { value: v.id, label: v.name ?? v.id })),
  },
};

async function readSettings(ctx) {
  const stored = (await ctx.storage.kv.get('settings')) ?? {};
  return { vendor: 'custom', openaiVoice: 'alloy', customEndpoint: DEFAULT_ENDPOINT, ...stored };
}

export function speechRequest(settings, text, key) {
  const vendor = VENDORS[settings.vendor];
  if (!vendor) throw Object.assign(new Error(`unknown provider ${settings.vendor}`), { code: 'plugin/invalid-input' });
  const name = settings.vendor;
  return vendor.speak({
    voice: settings[`${name}Voice`],
    model: settings[`${name}Model`],
    endpoint: name === 'custom' ? settings.customEndpoint : undefined,
    text,
    key,
  });
}

export default {
  activate(ctx) {
    const keyOf = (vendor) => ctx.secrets.get(`${vendor}-api-key`);
    ctx.voiceProviders.register({
      id: 'voices',
      title: 'TTS',
      async synthesize(text) {
        const settings = await readSettings(ctx);
        const request = speechRequest(settings, text, await keyOf(settings.vendor));
        const response = await ctx.network.fetch(request.url, {
          method: 'POST',
          headers: request.headers,
          body: JSON.stringify(request.body),
          timeoutMs: SPEAK_TIMEOUT_MS,
          redirect: 'error',
        });
        if (response.status < 200 || response.status >= 300) {
          throw Object.assign(new Error(`the speech service answered ${response.status}`), { code: 'plugin/http-server' });
        }
        return { audio: await response.arrayBuffer(), mimeType: response.headers.get('content-type') ?? 'audio/mpeg' };
      },
    });
    for (const vendor of ['elevenlabs', 'fishaudio', 'custom']) {
      ctx.settingsOptions.register({
        setting: `${vendor}Voice`,
        async options() {
          const settings = await readSettings(ctx);
          const request = VENDORS[vendor].voices(await keyOf(vendor), settings.customEndpoint);
          const response = await ctx.network.fetch(request.url, { headers: request.headers, timeoutMs: LIST_TIMEOUT_MS });
          if (response.status < 200 || response.status >= 300) return [];
          return VENDORS[vendor].parseVoices(await response.json());
        },
      });
    }
  },
};
