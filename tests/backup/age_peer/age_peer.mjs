// The second age v1 peer of the backup tests (npm age-encryption), run by node:
//   node age_peer.mjs encrypt LOGN IN OUT   passphrase file with scrypt work factor LOGN
//   node age_peer.mjs decrypt IN OUT
// The passphrase comes from the environment variable AGE_PEER_PASSPHRASE, never from the command line.
import { readFileSync, writeFileSync } from "node:fs";
import { Encrypter, Decrypter } from "age-encryption";

const [mode, ...args] = process.argv.slice(2);
const passphrase = process.env.AGE_PEER_PASSPHRASE;
if (!passphrase) {
  console.error("AGE_PEER_PASSPHRASE is not set");
  process.exit(2);
}
try {
  if (mode === "encrypt" && args.length === 3) {
    const e = new Encrypter();
    e.setPassphrase(passphrase);
    e.setScryptWorkFactor(Number(args[0]));
    writeFileSync(args[2], await e.encrypt(readFileSync(args[1])));
  } else if (mode === "decrypt" && args.length === 2) {
    const d = new Decrypter();
    d.addPassphrase(passphrase);
    writeFileSync(args[1], await d.decrypt(readFileSync(args[0])));
  } else {
    console.error("usage: age_peer.mjs encrypt LOGN IN OUT | decrypt IN OUT");
    process.exit(2);
  }
} catch (err) {
  console.error(`age_peer: ${err.message}`);
  process.exit(1);
}
