// Editorial Themes carries no code: the host applies its themes and font from the manifest.
export default {
  activate() {},
};
