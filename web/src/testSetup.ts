import { configure } from '@testing-library/react';

// A loaded machine can take longer than the default second to render a
// component test's next state; a find or a wait gives it five.
configure({ asyncUtilTimeout: 5_000 });
