// The HTTP page API: window.__TRELLIS__.http.fetch, a fetch through the shell's HTTP client. The request
// goes out with `fetch` and `fetch_send`; the body is read chunk by chunk with `fetch_read_body`, each
// chunk ending in a marker byte (1 ends the body).
(function () {
  'use strict';
  const api = window.__TRELLIS__;
  if (!api) return;
  const { invoke } = api.core;

  const CANCELLED = 'Request cancelled';
  const NO_BODY = [101, 103, 204, 205, 304];

  function headerList(headers) {
    const out = [];
    new Headers(headers).forEach((value, name) => out.push([name, value]));
    return out;
  }

  function cancelBody(rid) {
    return invoke('plugin:http|fetch_cancel_body', { rid }).catch(() => {});
  }

  function bodyStream(rid, signal) {
    return new ReadableStream({
      start(controller) {
        signal?.addEventListener('abort', () => {
          try {
            controller.error(new Error(CANCELLED));
          } catch (closed) {
            void closed;
          }
          cancelBody(rid);
        });
      },
      async pull(controller) {
        let chunk;
        try {
          const answer = await invoke('plugin:http|fetch_read_body', { rid });
          chunk = ArrayBuffer.isView(answer)
            ? new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength)
            : new Uint8Array(answer);
        } catch (error) {
          controller.error(error);
          cancelBody(rid);
          return;
        }
        if (chunk.byteLength === 0 || chunk[chunk.byteLength - 1] === 1) {
          controller.close();
          return;
        }
        controller.enqueue(chunk.slice(0, chunk.byteLength - 1));
      },
      cancel() {
        cancelBody(rid);
      },
    });
  }

  async function fetch(input, init) {
    const signal = init?.signal;
    if (signal?.aborted) throw new Error(CANCELLED);
    const { maxRedirections, connectTimeout, proxy, danger, ...requestInit } = init || {};
    delete requestInit.signal;
    const request = new Request(input, requestInit);
    const body = await request.arrayBuffer();
    // The caller's headers as given: a Request drops the names a browser keeps for itself, which the
    // shell's client may send. The content type that the body implies is added when none was given.
    const given = requestInit.headers !== undefined ? requestInit.headers : input && typeof input === 'object' ? input.headers : undefined;
    const headers = headerList(given);
    const implied = request.headers.get('content-type');
    if (implied !== null && !headers.some(([name]) => name === 'content-type')) headers.push(['content-type', implied]);
    const clientConfig = {
      method: request.method,
      url: request.url,
      headers,
      data: body.byteLength === 0 ? null : Array.from(new Uint8Array(body)),
      maxRedirections,
      connectTimeout,
      proxy,
      danger,
    };

    const rid = await invoke('plugin:http|fetch', { clientConfig });
    let sent = false;
    const abort = () => {
      if (!sent) invoke('plugin:http|fetch_cancel', { rid }).catch(() => {});
    };
    if (signal?.aborted) {
      abort();
      throw new Error(CANCELLED);
    }
    signal?.addEventListener('abort', abort);

    let answer;
    try {
      answer = await invoke('plugin:http|fetch_send', { rid });
    } catch (error) {
      if (signal?.aborted) throw new Error(CANCELLED);
      throw error;
    } finally {
      sent = true;
      signal?.removeEventListener('abort', abort);
    }
    if (signal?.aborted) {
      if (answer.rid !== null && answer.rid !== undefined) cancelBody(answer.rid);
      throw new Error(CANCELLED);
    }

    const { status, statusText, url, headers: responseHeaders, rid: bodyRid } = answer;
    let stream = null;
    if (NO_BODY.includes(status)) {
      // Nothing is read; a body resource the shell made anyway is released at once.
      if (bodyRid !== null && bodyRid !== undefined) cancelBody(bodyRid);
    } else {
      stream = bodyStream(bodyRid, signal);
    }
    // Response refuses statuses outside 200..599 (101, 103); the real status is kept on the object.
    const constructible = status >= 200 && status <= 599;
    const response = new Response(stream, { status: constructible ? status : 200, statusText });
    if (!constructible) {
      Object.defineProperty(response, 'status', { value: status });
      Object.defineProperty(response, 'ok', { value: false });
    }
    Object.defineProperty(response, 'url', { value: url });
    Object.defineProperty(response, 'headers', { value: new Headers(responseHeaders) });
    return response;
  }

  Object.defineProperty(api, 'http', { value: Object.freeze({ fetch }) });
})();
