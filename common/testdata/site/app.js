// fixture script
const DEFAULT_SERVER = '@TAMBER_DEFAULT_API_BASE@';
export function hello() {
  return DEFAULT_SERVER;
}
