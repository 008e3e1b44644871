const faces = await document.fonts.load('16px FontAwesome').catch(() => []);
document.title = faces.length > 0 ? 'played' : 'broken';
