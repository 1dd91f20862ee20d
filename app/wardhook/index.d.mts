// The ES module entry's types: the same functions by name, and the whole addon as the default.
import * as wardhook from './index.js';

export * from './index.js';
export default wardhook;
