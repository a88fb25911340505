// axe-core on a page as it stands: the browser tests call it on every page they show, at each
// width, and fail on any serious or critical violation, naming the rule and the elements.
import AxeBuilder from '@axe-core/playwright';

export async function checkAxe(page, name) {
  const { violations } = await new AxeBuilder({ page }).analyze();
  const bad = violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  if (bad.length) {
    const told = bad.map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`);
    throw new Error(`${name}: axe: ${told.join('; ')}`);
  }
  return violations.length;  // minor and moderate ones, for the report
}
